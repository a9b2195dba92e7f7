// A file written for a target under a name of its own beside it, until it is whole and moved into
// place. Its owner deletes it unless it was placed, so every failure of a save leaves the target
// and the folder as they were; and while it exists a note names it, so that a process killed
// half-way leaves nothing that the next start does not remove.
//
// A user's file moved aside (TakeAside) is theirs: its owner puts it back unless it was dropped
// on purpose, and its note names where it belongs, so that the next start puts it back after a
// kill. A file only renamed away (a backup made just before its name is taken) has such a note
// too while the name is without a file.
#pragma once

#include <windows.h>

#include <string>

class PartialFile {
 public:
  PartialFile() = default;
  ~PartialFile() {
    if (!home_.empty())
      PutBack();
    else
      Discard();
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // A new empty file in the target's folder; false when none can be made there. Its name is short
  // and the path is given in its long form when needed, so every target the loader takes (up to
  // 259 characters) can have one.
  bool MakeBeside(const std::wstring& target);
  // A new empty file in a folder of the track's own (its temp folder, which the track clears).
  bool MakeIn(const std::wstring& folder);
  // Moves an existing file aside under a partial name beside it, to be put back with PutBack (its
  // owner does so when it goes) or dropped with Discard once its replacement stands; false when
  // it cannot be moved (another program holds it).
  bool TakeAside(const std::wstring& file);
  // A file taken aside goes back under its name, as it is. When it cannot, it stays where it is
  // with its note, for the next start to put back, and is no longer owned; false then.
  bool PutBack();

  const std::wstring& Path() const { return path_; }
  bool Exists() const { return !path_.empty(); }

  // Flushed to the disk, then moved over target with write-through; just before the move, an
  // existing `keep` is renamed to `backup` when both are given (a failure of that is logged and
  // the save goes on). False when it cannot take target's place; it is still owned then.
  bool PlaceAt(const std::wstring& target, const std::wstring& keep = L"", const std::wstring& backup = L"");
  // Deletes the file (when it is still owned) and its note.
  void Discard();

  // A note naming a file that an ended process left, held open while its owner lives: `file`, and
  // where it belongs (`home`) when the file is the user's.
  class Note {
   public:
    ~Note() { Drop(); }
    void Make(const std::wstring& file, const std::wstring& home = L"");
    // Deleted: its file was placed, put back or removed.
    void Drop();
    // Left for the next start: closed, not deleted.
    void Leave();

   private:
    HANDLE handle_ = nullptr;
    std::wstring path_;
  };

 private:
  void Adopt(const std::wstring& path, bool noted, const std::wstring& home = L"");

  std::wstring path_;
  std::wstring home_;  // where a file taken aside belongs
  Note note_;
};

// Removes the partial files that ended processes left, and their notes; notes of live processes
// are held open by them and stay. A user's file that a note says belongs elsewhere is put back
// when its name is free; a partial one is removed when its name holds a file again (the save
// that took it aside placed its replacement). Called when a track prepares its temp folder.
void RemoveLeftPartials();
