// Every step of a save failed, and every step stopped as a kill would stop it: for each kind of
// save, the file operations are counted through the saver's file seam, and the save is run again
// failing the Nth operation, and again stopping at the Nth (nothing reaches the disk from there
// on, and the next start's sweep runs), for every N until a run never reaches it. After each run
// the target holds the old file or the whole new one, the texts beside it belong to that sound or
// are the old ones, nothing the user had is gone or changed unless the new sound stands, nothing
// is left behind, and a save that failed said so.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/FileOps.h"
#include "media/soundfile/PartialFile.h"
#include "media/soundfile/tests/SoundFileTestSupport.h"
#include "media/zip/ZipArchive.h"

namespace {

// Counts the operations; fails the Nth one (failAt), or from the Nth on (stopAt) lets nothing
// reach the disk, as after a kill, while handles are still closed as the system closes a dead
// process's.
class StepFileOps : public IFileOps {
 public:
  StepFileOps(int failAt, int stopAt, const std::wstring& target)
      : failAt_(failAt), stopAt_(stopAt), target_(target) {}
  int Count() const { return count_; }
  bool Stopped() const { return stopped_; }
  // The operation that moved the new sound to the target; 0 when none did.
  int PlacedAt() const { return placedAt_; }

  HANDLE Create(const wchar_t* path, DWORD access, DWORD share, DWORD disposition) override {
    return Hit() ? Refuse(INVALID_HANDLE_VALUE) : IFileOps::Create(path, access, share, disposition);
  }
  BOOL Write(HANDLE file, const void* data, DWORD size, DWORD* written, OVERLAPPED* at) override {
    if (written) *written = 0;
    return Hit() ? Refuse(FALSE) : IFileOps::Write(file, data, size, written, at);
  }
  BOOL Flush(HANDLE file) override { return Hit() ? Refuse(FALSE) : IFileOps::Flush(file); }
  BOOL Move(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    if (Hit()) return Refuse(FALSE);
    const BOOL moved = IFileOps::Move(from, to, flags);
    if (moved && target_ == to) placedAt_ = count_;
    return moved;
  }
  BOOL Delete(const wchar_t* path) override { return Hit() ? Refuse(FALSE) : IFileOps::Delete(path); }
  BOOL SetAttributes(const wchar_t* path, DWORD attributes) override {
    return Hit() ? Refuse(FALSE) : IFileOps::SetAttributes(path, attributes);
  }
  BOOL Close(HANDLE file) override {
    const bool refused = Hit();
    const BOOL closed = IFileOps::Close(file);
    return refused && !stopped_ ? Refuse(FALSE) : closed;
  }

 private:
  bool Hit() {
    ++count_;
    if (stopAt_ && count_ >= stopAt_) stopped_ = true;
    return stopped_ || count_ == failAt_;
  }
  template <class T>
  T Refuse(T value) {
    SetLastError(ERROR_WRITE_FAULT);
    return value;
  }
  int failAt_, stopAt_, count_ = 0, placedAt_ = 0;
  bool stopped_ = false;
  std::wstring target_;
};

struct Kind {
  const wchar_t* ext;
  bool texts, oldFile, oldTexts, readOnlyTexts, heldTexts, olderBackup;
  bool ownSource = false;  // the old file is the WAV the track has open, with a chunk added
  std::string Name() const {
    std::string name(ext, ext + wcslen(ext));
    if (ownSource) name += " over its open source,";
    name += texts ? " with texts" : " without texts";
    if (oldFile) name += ", old file";
    if (oldTexts)
      name += readOnlyTexts ? ", old read-only texts" : heldTexts ? ", old texts held" : ", old texts";
    if (olderBackup) name += ", older backup";
    return name;
  }
};

std::vector<Kind> AllKinds() {
  std::vector<Kind> kinds;
  for (const wchar_t* ext : {L"wav", L"mp3", L"qpk"})
    for (bool texts : {false, true})
      for (bool oldFile : {false, true})
        // None, a file, a read-only file, a file another program holds (sharing reading and deleting).
        for (int oldTexts : {0, 1, 2, 3})
          for (bool olderBackup : {false, true})
            kinds.push_back({ext, texts, oldFile, oldTexts > 0, oldTexts == 2, oldTexts == 3, olderBackup});
  for (bool texts : {false, true})
    for (int oldTexts : {0, 1, 3})
      for (bool olderBackup : {false, true})
        kinds.push_back({L"wav", texts, true, oldTexts > 0, false, oldTexts == 3, olderBackup, true});
  return kinds;
}

// What a file says: a package's entries (its bytes hold the time it was written), another file's
// bytes; empty when there is no file.
Bytes Contents(const std::wstring& path) {
  if (!Exists(path)) return {};
  if (path.size() < 4 || path.compare(path.size() - 4, 4, L".qpk") != 0) return ReadBytes(path);
  Bytes out = "package:";
  ZipHandle* zip = OpenZip(path.c_str());
  if (!zip) return "not a package";
  const std::wstring scratch = path + L".entry";
  for (int32_t i = 0;; ++i) {
    ZipEntryInfo info = {};
    if (GetZipItem(zip, i, &info) != ZR_OK) break;
    if (UnzipItem(zip, i, scratch.c_str()) != ZR_OK) out += "unreadable ";
    SetFileAttributesW(scratch.c_str(), FILE_ATTRIBUTE_NORMAL);
    out += Bytes(reinterpret_cast<const char*>(info.name), wcslen(info.name) * 2) + ReadBytes(scratch);
    DeleteFileW(scratch.c_str());
  }
  CloseZipReader(zip);
  return out;
}

// The notes of partial files this process left on the disk.
std::vector<std::wstring> OwnNotes() {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  return FolderNames(std::wstring(temp) + L"Quillmeridian\\Partials\\",
                     std::to_wstring(GetCurrentProcessId()) + L"-");
}

}  // namespace

class SaveStepsTest : public SoundFileTest {
 protected:
  // The notes of partial files live in the temp folder, which every program of a test run shares:
  // another program's start sweeping a note while this one checks, or a dead program's note under
  // a reused process id, is not this save's doing. This program keeps a temp folder of its own.
  static std::wstring& OwnTemp() {
    static std::wstring folder;
    return folder;
  }
  static void SetUpTestSuite() {
    OwnTemp() = MakeTempFolder(L"qmsteps");
    ASSERT_FALSE(OwnTemp().empty());
    SetEnvironmentVariableW(L"TMP", OwnTemp().c_str());
    SetEnvironmentVariableW(L"TEMP", OwnTemp().c_str());
  }
  static void TearDownTestSuite() { RemoveTree(OwnTemp()); }

  struct Run {
    bool ok = false, stopped = false;
    int ops = 0, failAt = 0, placedAt = 0;
    std::vector<std::wstring> told;
  };

  // The folder as the user had it, the track with two chunks, one save through the seam, then
  // what the next start runs.
  Run Save(const Kind& k, int failAt, int stopAt) {
    // The source WAV of the run before is let go; the track keeps its format.
    const auto format = doc->wavHeader;
    doc->ResetSoundData();
    doc->wavHeader = format;
    Clean();
    oldSound =
        k.ownSource ? CanonicalWav(1, 44100, Pcm16(4410, 1000)) : Bytes("the user's own sound, saved before");
    if (k.oldFile) WriteBytes(target(k), oldSound);
    if (k.oldTexts) {
      WriteBytes(dir + L"t.txt", oldTexts);
      if (k.readOnlyTexts) SetFileAttributesW((dir + L"t.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    }
    if (k.olderBackup) WriteBytes(backup(k), olderBackup);
    doc->FreeAllChunks();
    if (k.ownSource) {
      EXPECT_TRUE(doc->LoadSoundFile(target(k)));
      AddChunk(2205);
    } else {
      MakeTrack({4410, 2205});
    }
    doc->GetChunk(0)->text = L"first";
    doc->GetChunk(1)->text = L"second";
    doc->textsPresent = k.texts;
    doc->currentChunk = 0;
    prompts.Clear();

    HANDLE held = k.heldTexts
                      ? CreateFileW((dir + L"t.txt").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr)
                      : INVALID_HANDLE_VALUE;
    if (k.heldTexts) EXPECT_NE(held, INVALID_HANDLE_VALUE);

    StepFileOps ops(failAt, stopAt, target(k));
    SetFileOps(&ops);
    Run run;
    run.ok = doc->SaveSoundFile(target(k), backup(k));
    SetFileOps(nullptr);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    run.stopped = ops.Stopped();
    run.ops = ops.Count();
    run.failAt = failAt;
    run.placedAt = ops.PlacedAt();
    run.told = Messages();
    // The next start: the sweep of partial files, and the track's temp folder cleared.
    RemoveLeftPartials();
    for (const std::wstring& name : FolderNames(doc->tempFolder, L"~qm"))
      DeleteFileW((doc->tempFolder + name).c_str());
    return run;
  }

  void Clean() {
    for (const std::wstring& name : FolderNames(dir)) {
      SetFileAttributesW((dir + name).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW((dir + name).c_str());
    }
  }

  std::wstring target(const Kind& k) const { return dir + L"t." + k.ext; }
  std::wstring backup(const Kind& k) const { return dir + L"t - Old." + k.ext; }

  // The invariant after a run (and the next start); `what` names the run.
  void Check(const Kind& k, const Run& run, const Bytes& newSound, const Bytes& newTexts,
             const std::string& what) {
    SCOPED_TRACE(k.Name() + ", " + what);
    const Bytes sound = Contents(target(k)), texts = ReadBytes(dir + L"t.txt");
    const bool txtThere = Exists(dir + L"t.txt");
    const bool newStands = sound == newSound;
    const bool package = std::wstring(k.ext) == L"qpk";
    // The target: the old file or the whole new one.
    if (k.oldFile)
      EXPECT_TRUE(newStands || ReadBytes(target(k)) == oldSound) << "the target holds neither file";
    else
      EXPECT_TRUE(newStands || !Exists(target(k))) << "the target holds a part of the new file";
    // The texts beside it: the sound's own, or the old ones, never the new ones beside the old sound.
    const bool oldTextsStand = k.oldTexts ? txtThere && texts == oldTexts : !txtThere;
    if (package || !k.texts) {
      EXPECT_TRUE(oldTextsStand) << "the texts beside were touched";
    } else if (newStands) {
      EXPECT_TRUE(oldTextsStand || (txtThere && texts == newTexts) || (!txtThere && !k.oldTexts && !run.ok))
          << "the texts beside the new sound are neither its own nor the old ones";
    } else {
      EXPECT_TRUE(oldTextsStand) << "the old texts are gone or changed while the old sound stands";
    }
    if (k.readOnlyTexts && txtThere && texts == oldTexts) {
      EXPECT_NE(GetFileAttributesW((dir + L"t.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    }
    // The backup: an older one untouched; else the old file, made only as the new one took its name.
    if (k.olderBackup) {
      EXPECT_EQ(ReadBytes(backup(k)), olderBackup) << "the older backup changed";
    } else if (k.oldFile && newStands) {
      EXPECT_TRUE(!Exists(backup(k)) || ReadBytes(backup(k)) == oldSound);
    } else {
      EXPECT_FALSE(Exists(backup(k))) << "a backup without the new file in place";
    }
    // Nothing left behind: in the folder only the target, its texts and the backup; no note.
    for (const std::wstring& name : FolderNames(dir))
      EXPECT_TRUE(name == L"t." + std::wstring(k.ext) || name == L"t.txt" ||
                  name == L"t - Old." + std::wstring(k.ext))
          << "left behind: " << testing::PrintToString(name);
    EXPECT_EQ(OwnNotes(), std::vector<std::wstring>{});
    // A save that did not stop: whole and silent, or failed and said so.
    if (!run.stopped) {
      if (run.ok) {
        EXPECT_TRUE(newStands) << "a save that succeeded without its sound";
        if (k.texts && !package) {
          EXPECT_TRUE(txtThere && texts == newTexts) << "a save that succeeded without its texts";
        }
        EXPECT_EQ(run.told, std::vector<std::wstring>{});
      } else {
        EXPECT_FALSE(run.told.empty()) << "a failed save said nothing";
        // Only its texts can fail once the sound stands; any failure before stops the save.
        if (newStands) EXPECT_GT(run.failAt, run.placedAt) << "the sound was placed after a step failed";
      }
    }
  }

  Bytes oldSound;
  const Bytes oldTexts = "\xFF\xFEo\0l\0d\0\r\0\n\0";
  const Bytes olderBackup = "an older backup of the user's";
};

TEST_F(SaveStepsTest, EveryStepFailedAndEveryStepStopped) {
  int total = 0;
  for (const Kind& k : AllKinds()) {
    // The whole new pair, from a save that nothing disturbs.
    const Run clean = Save(k, 0, 0);
    ASSERT_TRUE(clean.ok) << k.Name();
    const Bytes newSound = Contents(target(k));
    const Bytes newTexts = k.texts && std::wstring(k.ext) != L"qpk" ? ReadBytes(dir + L"t.txt") : Bytes();
    ASSERT_FALSE(newSound.empty());

    int failRuns = 0, stopRuns = 0;
    for (int n = 1;; ++n) {
      const Run run = Save(k, n, 0);
      if (run.ops < n) break;
      ++failRuns;
      Check(k, run, newSound, newTexts, "operation " + std::to_string(n) + " failed");
      if (HasFailure()) return;
    }
    for (int n = 1;; ++n) {
      const Run run = Save(k, 0, n);
      if (!run.stopped) break;
      ++stopRuns;
      Check(k, run, newSound, newTexts, "stopped at operation " + std::to_string(n));
      if (HasFailure()) return;
    }
    printf("%-55s %3d operations: %3d runs failing one, %3d runs stopping at one\n", k.Name().c_str(),
           clean.ops, failRuns, stopRuns);
    total += failRuns + stopRuns;
  }
  printf("%d runs in all\n", total);
  Clean();
}

// A program that ended left a note under this process's id (Wine and Windows reuse ids), for a
// file it set aside that could not be put back yet: a new note takes another name, and the old
// one still tells the next start where that file belongs.
TEST_F(SaveStepsTest, ANoteAnEndedProgramLeftUnderThisIdIsKept) {
  PartialFile probe;
  ASSERT_TRUE(probe.MakeBeside(dir + L"t.wav"));
  const std::vector<std::wstring> held = OwnNotes();
  ASSERT_EQ(held.size(), 1u);
  probe.Discard();
  const unsigned long made = std::stoul(held[0].substr(held[0].find(L'-') + 1));
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring dead = std::wstring(temp) + L"Quillmeridian\\Partials\\" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(made + 1) +
                            L".note";
  const std::wstring text = dir + L"~qmaside.tmp\n" + dir + L"t.txt";
  const Bytes deadNote(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
  WriteBytes(dead, deadNote);

  PartialFile next;
  ASSERT_TRUE(next.MakeBeside(dir + L"t.wav"));
  EXPECT_EQ(OwnNotes().size(), 2u) << "the new note took the ended program's name";
  next.Discard();
  EXPECT_EQ(ReadBytes(dead), deadNote) << "the ended program's note was overwritten or removed";
  DeleteFileW(dead.c_str());
}
