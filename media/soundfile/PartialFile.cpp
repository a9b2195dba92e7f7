#include "media/soundfile/PartialFile.h"

#include <atomic>
#include <cwchar>
#include <vector>

#include "common/FileOps.h"
#include "common/LogManager.h"
#include "common/SharedHelpers.h"

namespace {

// Partial files are named "~qm" + 8 hexadecimal digits + ".tmp": no more than 15 characters.
constexpr wchar_t kPrefix[] = L"~qm";
constexpr wchar_t kSuffix[] = L".tmp";

bool IsPartialName(const std::wstring& path) {
  const size_t start = PathFileNameStart(path);
  const std::wstring name = path.substr(start);
  return name.size() == 15 && name.compare(0, 3, kPrefix) == 0 && name.compare(11, 4, kSuffix) == 0;
}

// The folder of the notes: one file per partial file, holding its path, held open by its owner.
std::wstring NotesFolder() {
  wchar_t temp[1024] = {};
  const DWORD n = GetTempPathW(1024, temp);
  if (n == 0 || n >= 1024) return L"";
  std::wstring folder = std::wstring(temp) + L"Quillmeridian\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  folder += L"Partials\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

// Paths past MAX_PATH are given in their long form, which CreateFileW and MoveFileExW take.
std::wstring LongForm(const std::wstring& path) {
  if (path.size() < MAX_PATH) return path;
  if (path.size() > 2 && path[1] == L':' && path[2] == L'\\') return L"\\\\?\\" + path;
  if (path.compare(0, 2, L"\\\\") == 0 && path.compare(0, 4, L"\\\\?\\") != 0)
    return L"\\\\?\\UNC\\" + path.substr(2);
  return path;
}

std::wstring CandidateName(const std::wstring& folder) {
  static std::atomic<uint32_t> counter{0};
  const uint32_t mixed = (GetCurrentProcessId() * 2654435761u) ^ GetTickCount() ^ (++counter * 0x9E3779B9u);
  wchar_t name[16];
  swprintf(name, 16, L"%ls%08X%ls", kPrefix, mixed, kSuffix);
  return LongForm(folder + name);
}

std::wstring FolderOfTarget(const std::wstring& target) {
  const size_t start = PathFileNameStart(target);
  return start ? target.substr(0, start) : L".\\";
}

// The chosen file goes to its backup name; the file dialog's own folder view may still hold it
// for a moment after it closed.
bool MoveToBackup(const std::wstring& keep, const std::wstring& backup) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (FileOps().Move(LongForm(keep).c_str(), LongForm(backup).c_str(), 0)) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
    Sleep(25);
  }
  PostLogLine(LOG_WAVE_MANAGER, "Could not keep the former file under its backup name");
  return false;
}

}  // namespace

void PartialFile::Note::Make(const std::wstring& file, const std::wstring& home) {
  Drop();
  static std::atomic<uint32_t> notes{0};
  const std::wstring folder = NotesFolder();
  if (!folder.empty()) {
    // Process ids come back: a note an ended program left under this name (one whose file could not
    // be put back yet) is kept for a later start, and this one takes the next free name.
    for (int tries = 0; tries < 64; ++tries) {
      path_ = folder + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++notes) + L".note";
      handle_ = FileOps().Create(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
      if (handle_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
    }
  }
  // The file's path, and on a second line where it belongs.
  const std::wstring text = home.empty() ? file : file + L"\n" + home;
  DWORD written = 0;
  if (folder.empty() || handle_ == INVALID_HANDLE_VALUE ||
      !FileOps().Write(handle_, text.data(), DWORD(text.size() * sizeof(wchar_t)), &written) ||
      written != text.size() * sizeof(wchar_t)) {
    PostLogLine(LOG_WAVE_MANAGER, "No note of a partial file: a kill now would leave it");
    if (handle_ != INVALID_HANDLE_VALUE) Drop();
    handle_ = nullptr;
    path_.clear();
  }
}

void PartialFile::Note::Drop() {
  if (handle_ && handle_ != INVALID_HANDLE_VALUE) FileOps().Close(handle_);
  handle_ = nullptr;
  if (!path_.empty()) FileOps().Delete(path_.c_str());
  path_.clear();
}

void PartialFile::Note::Leave() {
  if (handle_ && handle_ != INVALID_HANDLE_VALUE) FileOps().Close(handle_);
  handle_ = nullptr;
  path_.clear();
}

void PartialFile::Adopt(const std::wstring& path, bool noted, const std::wstring& home) {
  Discard();
  if (noted) note_.Make(path, home);
  path_ = path;
  home_ = home;
}

bool PartialFile::MakeBeside(const std::wstring& target) {
  const std::wstring folder = FolderOfTarget(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring path = CandidateName(folder);
    Adopt(path, true);  // noted before it exists
    HANDLE made = FileOps().Create(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
    if (made != INVALID_HANDLE_VALUE) {
      if (FileOps().Close(made)) return true;
      Discard();
      return false;
    }
    const DWORD error = GetLastError();
    path_.clear();  // not ours: another file of that name, or none could be made
    note_.Drop();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool PartialFile::MakeIn(const std::wstring& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring path = CandidateName(folder);
    HANDLE made = FileOps().Create(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
    if (made != INVALID_HANDLE_VALUE) {
      Adopt(path, false);
      if (FileOps().Close(made)) return true;
      Discard();
      return false;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool PartialFile::TakeAside(const std::wstring& file) {
  const std::wstring folder = FolderOfTarget(file);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring path = CandidateName(folder);
    Adopt(path, true, file);  // noted, with its home, before it moves
    if (FileOps().Move(LongForm(file).c_str(), path.c_str(), 0)) return true;
    const DWORD error = GetLastError();
    path_.clear();
    home_.clear();
    note_.Drop();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool PartialFile::PutBack() {
  if (path_.empty() || home_.empty()) return false;
  // The user's own file as it was: moved back, not written, so neither a read-only file nor one
  // another program holds with delete sharing stops it.
  const bool back = FileOps().Move(path_.c_str(), LongForm(home_).c_str(), 0) != FALSE;
  if (back) {
    note_.Drop();
  } else {
    PostLogLine(LOG_WAVE_MANAGER, "A file set aside could not be put back: the next start does");
    note_.Leave();
  }
  path_.clear();
  home_.clear();
  return back;
}

bool PartialFile::PlaceAt(const std::wstring& target, const std::wstring& keep, const std::wstring& backup) {
  if (path_.empty()) return false;
  // On the disk before its name is: after a power cut the rename must not survive the data.
  HANDLE file =
      FileOps().Create(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FileOps().Flush(file) != FALSE;
  if (!FileOps().Close(file) || !flushed) return false;
  // The backup and the move back to back: the user's name is without a file only between them,
  // and a note says where the backup belongs until the new file holds the name.
  Note backupNote;
  bool backedUp = false;
  if (!keep.empty() && !backup.empty() &&
      GetFileAttributesW(LongForm(keep).c_str()) != INVALID_FILE_ATTRIBUTES &&
      GetFileAttributesW(LongForm(backup).c_str()) == INVALID_FILE_ATTRIBUTES) {
    backupNote.Make(backup, keep);
    backedUp = MoveToBackup(keep, backup);
  }
  if (!FileOps().Move(path_.c_str(), LongForm(target).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (backedUp && !FileOps().Move(LongForm(backup).c_str(), LongForm(keep).c_str(), 0)) {
      PostLogLine(LOG_WAVE_MANAGER,
                  "The former file could not be put back from its backup: the next start does");
      backupNote.Leave();
    }
    return false;
  }
  backupNote.Drop();
  path_.clear();
  home_.clear();
  note_.Drop();
  return true;
}

void PartialFile::Discard() {
  bool gone = true;
  if (!path_.empty()) {
    FileOps().SetAttributes(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    gone = FileOps().Delete(path_.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    path_.clear();
  }
  home_.clear();
  // A file that stays is the next start's to remove.
  if (gone)
    note_.Drop();
  else
    note_.Leave();
}

void RemoveLeftPartials() {
  const std::wstring folder = NotesFolder();
  if (folder.empty()) return;
  std::vector<std::wstring> notes;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"*.note").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) notes.push_back(folder + found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  for (const std::wstring& note : notes) {
    // A live owner holds its note open for writing: this open fails then.
    HANDLE file = CreateFileW(note.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    LARGE_INTEGER size = {};
    std::wstring path;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 65536) {
      path.resize(size_t(size.QuadPart) / sizeof(wchar_t));
      if (!ReadFileAt(file, 0, path.data(), DWORD(path.size() * sizeof(wchar_t)))) path.clear();
    }
    CloseHandle(file);
    // The file, and where it belongs when it is the user's.
    std::wstring home;
    if (const size_t line = path.find(L'\n'); line != std::wstring::npos) {
      home = path.substr(line + 1);
      path.resize(line);
    }
    const bool there = !path.empty() && GetFileAttributesW(LongForm(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    if (there && !home.empty() && GetFileAttributesW(LongForm(home).c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (MoveFileExW(LongForm(path).c_str(), LongForm(home).c_str(), 0))
        PostLogLine(LOG_WAVE_MANAGER, "Put back a file an ended save had set aside");
      else
        continue;  // the note stays for a later start
    } else if (there && IsPartialName(path)) {
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (DeleteFileW(path.c_str()))
        PostLogLine(LOG_WAVE_MANAGER, "Removed a partial file an ended save left");
    }
    DeleteFileW(note.c_str());
  }
}
