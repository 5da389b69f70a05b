#include "updater/utilities/zipper.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/zip_reader.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/utilities/path_rules.h"

namespace updater::utilities {

using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

namespace {

constexpr size_t kPieceSize = 1 << 18;
// What the workers may hold unpacked ahead of the writer, all entries
// together; the entry being written may always go on.
constexpr size_t kAheadBytes = 32 << 20;
constexpr unsigned kMostThreads = 8;
constexpr uint64_t kMostReserve = 64 << 20;
constexpr uint64_t kReserveShare = 20;  // 5% of the file system

// An entry of the archive, read and checked before anything is written.
struct Item {
  platform::ZipEntry entry;
  std::string path;
};

struct Plan {
  std::vector<Item> items;  // the entries before the first refused one
  Error stop;               // that refusal (or a damaged directory); none when all pass
};

Plan ReadPlan(const platform::ZipReader& reader, const std::string& target) {
  Plan plan;
  for (size_t i = 0; i < reader.EntryCount(); ++i) {
    auto [entry, entry_err] = reader.Entry(i);
    if (!entry_err.ok()) {
      plan.stop = entry_err;
      break;
    }
    PathBelow below = PathBelowFolder(entry.name);
    if (!below.inside) {
      plan.stop = Error("zip entry outside the target folder: " + entry.name);
      break;
    }
    std::string path = below.relative.empty() ? target : target + "/" + below.relative;
    plan.items.push_back({std::move(entry), std::move(path)});
  }
  return plan;
}

// The declared sizes of the file entries must fit the room left on the
// target's file system less a reserve, so that an archive can never fill
// the disk that the log and every other file of the installation share.
Error CheckRoom(const std::string& archive, const std::string& target, const Plan& plan) {
  auto [available, total, unit, err] = platform::FreeSpace(target);
  if (!err.ok()) return err;
  if (unit == 0) unit = 1;
  uint64_t need = 0;
  for (const Item& item : plan.items) {
    if (item.entry.is_folder) continue;
    // Added without wrapping round: a declared size near 2^64 must not
    // make the sum small.
    uint64_t blocks = item.entry.size / unit + (item.entry.size % unit != 0 ? 1 : 0);
    uint64_t bytes = blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
    need = bytes > UINT64_MAX - need ? UINT64_MAX : need + bytes;
  }
  const uint64_t reserve = std::min(kMostReserve, total / kReserveShare);
  if (need <= available && available - need >= reserve) return Error();
  return Error("zip " + archive + ": the entries need " + std::to_string(need) +
               " bytes, more than the " + std::to_string(available) + " bytes free in " + target +
               " less a reserve of " + std::to_string(reserve));
}

// A piece of unpacked data; the buffer is not cleared before use.
struct Piece {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  size_t capacity = 0;

  void Reserve(size_t n) {
    if (capacity >= n) return;
    bytes.reset(new char[n]);
    capacity = n;
  }
};

// The data of one file entry as the writer takes it: opened, then read in
// pieces, each step with the error the entry's own reader would give.
class EntryData {
 public:
  virtual ~EntryData() = default;
  virtual Error Open() = 0;
  // The next piece (size 0 with no error at the end of the data).
  virtual Error Next(Piece& piece) = 0;
};

class DirectData final : public EntryData {
 public:
  DirectData(platform::ZipReader& reader, size_t index) : reader_(reader), index_(index) {}
  Error Open() override {
    auto [data, err] = reader_.OpenData(index_);
    data_ = std::move(data);
    return err;
  }
  Error Next(Piece& piece) override {
    piece.Reserve(kPieceSize);
    auto [n, err] = data_->Read(piece.bytes.get(), kPieceSize);
    piece.size = n;
    return err;
  }

 private:
  platform::ZipReader& reader_;
  size_t index_;
  std::unique_ptr<platform::ZipEntryData> data_;
};

// Unpacks file entries on worker threads ahead of the writer, each worker
// with a reader of its own on the same archive file (a reader belongs to one
// thread). Workers take entries in the archive's order and hand their data
// over in pieces; the writer takes them in the same order, so every file is
// written, and every error met, exactly as one pass would. An entry that no
// worker has taken when the writer comes to it the writer unpacks itself.
class Workers {
 public:
  Workers(const platform::ZipReader& reader, const std::vector<size_t>& files, unsigned count)
      : files_(files), slots_(files.size()) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, &reader] { Run(reader); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    space_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The data of the k-th file entry, for the writer, which takes them in
  // order; null when the writer is to read it itself.
  std::unique_ptr<EntryData> Take(size_t k) {
    std::lock_guard lock(mutex_);
    writing_ = k;
    space_.notify_all();  // the worker of entry k may go on past the bound
    if (next_ <= k) {
      next_ = k + 1;
      return nullptr;
    }
    return std::make_unique<Handed>(*this, k);
  }

 private:
  struct Slot {
    bool opened = false;
    bool done = false;
    Error err;  // the open's error when not opened, else the data's
    std::deque<Piece> pieces;
  };

  class Handed final : public EntryData {
   public:
    Handed(Workers& workers, size_t k) : workers_(workers), k_(k) {}
    Error Open() override {
      std::unique_lock lock(workers_.mutex_);
      Slot& slot = workers_.slots_[k_];
      workers_.data_.wait(lock, [&] { return slot.opened || slot.done; });
      return slot.opened ? Error() : slot.err;
    }
    Error Next(Piece& piece) override {
      std::unique_lock lock(workers_.mutex_);
      Slot& slot = workers_.slots_[k_];
      workers_.data_.wait(lock, [&] { return !slot.pieces.empty() || slot.done; });
      if (piece.capacity == kPieceSize) workers_.spare_.push_back(std::move(piece));
      piece = Piece();
      if (slot.pieces.empty()) return slot.err;
      piece = std::move(slot.pieces.front());
      slot.pieces.pop_front();
      bool was_full = workers_.ahead_ >= kAheadBytes;
      workers_.ahead_ -= piece.capacity;
      if (was_full && workers_.ahead_ < kAheadBytes) workers_.space_.notify_all();
      return Error();
    }

   private:
    Workers& workers_;
    size_t k_;
  };

  void Run(const platform::ZipReader& shared) {
    auto [reader, err] = shared.Reopen();
    if (!err.ok()) return;  // the writer reads what no worker takes
    for (;;) {
      size_t k;
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || next_ >= files_.size()) return;
        k = next_++;
      }
      if (!Unpack(*reader, k)) return;
    }
  }

  // False when the unpacking is called off.
  bool Unpack(platform::ZipReader& reader, size_t k) {
    auto [data, open_err] = reader.OpenData(files_[k]);
    Slot& slot = slots_[k];
    {
      std::lock_guard lock(mutex_);
      slot.opened = open_err.ok();
      slot.err = open_err;
      slot.done = !open_err.ok();
      if (k == writing_) data_.notify_one();
    }
    if (!open_err.ok()) return true;
    Piece piece;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (piece.capacity != kPieceSize && !spare_.empty()) {
          piece = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      piece.Reserve(kPieceSize);
      auto [n, read_err] = data->Read(piece.bytes.get(), kPieceSize);
      piece.size = n;
      // The last, short piece of a file is held in what it needs, so that
      // the bound below counts what is held and small files run far ahead.
      Piece held;
      if (n >= kPieceSize / 2) {
        held = std::move(piece);
        piece = Piece();
      } else if (n > 0) {
        held.Reserve(n);
        std::memcpy(held.bytes.get(), piece.bytes.get(), n);
        held.size = n;
      }
      std::unique_lock lock(mutex_);
      if (!read_err.ok() || n == 0) {
        slot.err = read_err;
        slot.done = true;
        if (piece.capacity == kPieceSize) spare_.push_back(std::move(piece));
        if (k == writing_) data_.notify_one();
        return true;
      }
      space_.wait(lock, [&] { return stopping_ || k == writing_ || ahead_ < kAheadBytes; });
      if (stopping_) return false;
      ahead_ += held.capacity;
      slot.pieces.push_back(std::move(held));
      if (k == writing_) data_.notify_one();
    }
  }

  const std::vector<size_t>& files_;  // archive index of each file entry
  std::mutex mutex_;
  std::condition_variable data_;   // for the writer
  std::condition_variable space_;  // for the workers
  std::vector<Slot> slots_;
  std::vector<Piece> spare_;       // whole-size buffers to use again
  size_t next_ = 0;                // the first file entry no one has taken
  size_t writing_ = 0;             // the file entry the writer waits for
  size_t ahead_ = 0;               // bytes unpacked and not yet written
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Writes one file entry. A file that was opened and then could not be
// written whole (its data damaged or larger than declared, a full disk) is
// removed, so that no cut file stays behind.
Error WriteEntry(EntryData& data, const Item& item) {
  if (Error err = data.Open(); !err.ok()) return err;
  auto [file, file_err] = platform::File::OpenForWriting(item.path, item.entry.permissions);
  if (!file_err.ok()) return file_err;
  Error err;
  Piece piece;
  for (;;) {
    err = data.Next(piece);
    if (!err.ok() || piece.size == 0) break;
    err = file.Write(piece.bytes.get(), piece.size);
    if (!err.ok()) break;
  }
  if (Error close_err = file.Close(); err.ok()) err = close_err;
  if (!err.ok()) platform::RemoveFileUnlessRunning(item.path);
  return err;
}

Error Unpack(platform::ZipReader& reader, const std::string& archive, const std::string& target,
             unsigned workers) {
  if (Error err = platform::MakeFolders(target, 0755); !err.ok()) return err;

  Plan plan = ReadPlan(reader, target);
  if (Error err = CheckRoom(archive, target, plan); !err.ok()) return err;

  std::vector<size_t> files;
  for (size_t i = 0; i < plan.items.size(); ++i) {
    if (!plan.items[i].entry.is_folder) files.push_back(i);
  }
  workers = std::min<size_t>(workers, files.size() > 0 ? files.size() - 1 : 0);
  std::unique_ptr<Workers> pool;
  if (workers > 0) pool = std::make_unique<Workers>(reader, files, workers);

  size_t k = 0;
  for (size_t i = 0; i < plan.items.size(); ++i) {
    const Item& item = plan.items[i];
    if (item.entry.is_folder) {
      platform::MakeFolders(item.path, item.entry.permissions);
      continue;
    }
    std::unique_ptr<EntryData> data = pool ? pool->Take(k) : nullptr;
    ++k;
    if (!data) data = std::make_unique<DirectData>(reader, i);
    if (Error err = WriteEntry(*data, item); !err.ok()) return err;
  }
  return plan.stop;
}

}  // namespace

unsigned UnzipThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMostThreads);
}

Error UnzipWith(const std::string& archive, const std::string& target, unsigned threads) {
  LogDebug("Unzip() started :", archive, "----------", target);
  // An archive that is not there (or is no archive) is the caller's to
  // report; an unpacking that began and failed is logged here.
  auto [reader, open_err] = platform::ZipReader::Open(archive);
  if (!open_err.ok()) return open_err;
  Error err = Unpack(*reader, archive, target, threads > 1 ? threads - 1 : 0);
  if (!err.ok()) {
    LogError("Unzip() error: ", err);
    return err;
  }
  LogDebug("Unzip() ended");
  return Error();
}

Error Unzip(const std::string& archive, const std::string& target) {
  return UnzipWith(archive, target, UnzipThreads());
}

}  // namespace updater::utilities
