/*
 * Keeps a dictionary of preferences in memory and mirrors it to a JSON file. Reading a value gives
 * a deep copy; a change is checked for being writable, applied under a read-write lock and
 * followed by one delayed write on a serial queue. Kinds that JSON lacks travel as one-key objects
 * whose key starts with "$", so the encoder and decoder must change together. A write encodes a
 * snapshot, puts it in a temporary file and renames that over the old one. Loading happens once,
 * in the constructor, and a damaged file is moved aside so that the store starts empty.
 */
#include "platform/Preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/DispatchQueue.h"
#include "platform/FileDescriptor.h"
#include "platform/Locks.h"
#include "platform/Sandbox.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDiagnosticTag = "preferences";
constexpr std::string_view kQueueLabel = "com.orsalo.preferences";
// These tags are part of the file format: changing one makes values in existing files decode as
// plain dictionaries.
constexpr std::string_view kDateTag = "$date";
constexpr std::string_view kDataTag = "$data";
constexpr std::string_view kDoubleTag = "$double";
constexpr std::string_view kDictionaryTag = "$dict";
// Shared by the code that names temporary files and the code that cleans them up, which finds them
// by this text.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::string_view kCorruptInfix = ".corrupt-";

std::string errorText(int error) { return std::generic_category().message(error); }

// Keys go into diagnostics as they are when plain printable ASCII, else escaped.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Quotes and backslashes are escaped too, so a key can neither end the quotes around it in a
    // message nor pass for an escape. A newline comes out as \x0a.
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// --- Base64 (standard alphabet, padded) -------------------------------------------

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const Bytes& bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  // One leftover byte gives two digits and "==", two give three digits and "=". The single byte
  // 0x4d splits into 19 and 16, which is "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding lands here as well, so an '=' where a digit is expected makes the decoder fail.
  return -1;
}

// Strict: length a multiple of 4, padding only at the end, no stray bits.
std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    // Padding is looked for in the last group alone. An '=' anywhere else goes to base64Digit and
    // is rejected.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (int j = 0; j < 4; ++j) {
      int digit = j >= 4 - padding ? 0 : base64Digit(text[i + j]);
      if (digit < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(digit);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Bits that the padding says are unused must be zero, so each byte string has one accepted
    // spelling. "TQ==" gives n = 0x4d0000 and passes; "TR==" gives 0x4d1000 and is refused.
    if ((padding == 1 && (n & 0xff) != 0) || (padding == 2 && (n & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

// --- The file's value encoding ------------------------------------------------------

Value tagged(std::string_view tag, Value payload) {
  Dictionary entry;
  entry.set(std::string(tag), std::move(payload));
  return Value(std::move(entry));
}

// Encoder and decoder both ask this question, and must get the same answer: the first to know when
// to escape a dictionary, the second to know when to look for a tag.
bool isTagLike(const Dictionary& dictionary) {
  return dictionary.size() == 1 && dictionary.begin()->first.starts_with('$');
}

// A value as it is written (see the header). `depth` counts the containers
// around it, the file's top-level object included.
Result<Value> encodeValue(const Value& value, int depth) {
  // A stored value starts at depth 1, because the top-level object is around it. Testing before
  // descending also bounds the recursion for very deep input.
  if (depth >= kMaxJsonDepth) {
    return Result<Value>::failure("it nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  switch (value.kind()) {
    case Value::Kind::Nothing: return Result<Value>::failure("it holds a nothing value inside a container");
    case Value::Kind::Object: return Result<Value>::failure("it holds a platform object");
    case Value::Kind::Null:
    case Value::Kind::Boolean:
    case Value::Kind::Integer:
    case Value::Kind::String: return value;
    case Value::Kind::Double: {
      double number = *value.asDouble();
      // JSON has no number for NaN or the infinities, so those become tagged text, such as
      // {"$double": "-inf"}.
      if (std::isfinite(number)) return value;
      return tagged(kDoubleTag, std::isnan(number) ? "nan" : (number > 0 ? "inf" : "-inf"));
    }
    case Value::Kind::Date: {
      double seconds = *value.asDate();
      // The payload of a date is a plain JSON number, which cannot hold NaN or an infinity.
      if (!std::isfinite(seconds)) return Result<Value>::failure("it holds a date that is not a finite time");
      return tagged(kDateTag, Value(seconds));
    }
    case Value::Kind::Data: return tagged(kDataTag, base64Encode(*value.asData()));
    case Value::Kind::Array: {
      Array out;
      auto elements = value.asArray();
      out.reserve(elements->size());
      for (const auto& element : *elements) {
        auto encoded = encodeValue(element, depth + 1);
        if (!encoded) return encoded;
        out.push_back(std::move(encoded).value());
      }
      return Value(std::move(out));
    }
    case Value::Kind::Dictionary: {
      Dictionary out;
      auto entries = value.asDictionary();
      // A caller's own dictionary may look like a tag. {"$date": 5} is written as {"$dict":
      // {"$date": 5}}, so that it comes back as a dictionary and not as a date.
      bool escape = isTagLike(*entries);
      // The escape wraps the dictionary in one more object.
      for (const auto& [key, element] : *entries) {
        auto encoded = encodeValue(element, depth + (escape ? 2 : 1));
        if (!encoded) return encoded;
        out.set(key, std::move(encoded).value());
      }
      if (escape) return tagged(kDictionaryTag, Value(std::move(out)));
      return Value(std::move(out));
    }
  }
  return Result<Value>::failure("a value of an unknown kind");
}

// Declared early because decodeValue and decodeEntries call each other.
Result<Value> decodeValue(const Value& json);

// Decodes the values but never takes the dictionary itself for a tag. The top level of the file
// and the payload of "$dict" come straight here for that reason: a store whose one key is "$date"
// is still a store.
Result<Value> decodeEntries(const Dictionary& entries) {
  Dictionary out;
  for (const auto& [key, element] : entries) {
    auto decoded = decodeValue(element);
    if (!decoded) return decoded;
    out.set(key, std::move(decoded).value());
  }
  return Value(std::move(out));
}

Result<Value> malformedTag(std::string_view tag) {
  return Result<Value>::failure("malformed \"" + std::string(tag) + "\" value");
}

// Reverses encodeValue. Containers are rebuilt from the inside out, the first malformed tag fails
// the whole value, and plain scalars are returned as they are.
Result<Value> decodeValue(const Value& json) {
  if (auto array = json.asArray()) {
    Array out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      auto decoded = decodeValue(element);
      if (!decoded) return decoded;
      out.push_back(std::move(decoded).value());
    }
    return Value(std::move(out));
  }
  auto dictionary = json.asDictionary();
  if (!dictionary) return json;
  if (!isTagLike(*dictionary)) return decodeEntries(*dictionary);

  const auto& [tag, payload] = *dictionary->begin();
  if (tag == kDateTag) {
    // Both number kinds are accepted, since a whole number of seconds needs no fraction in the
    // JSON text.
    if (!payload.isInteger() && !payload.isDouble()) return malformedTag(tag);
    return Value::date(*payload.asDouble());
  }
  if (tag == kDataTag) {
    // A payload that is not text gives a null pointer here and ends as a malformed tag, just like
    // text that is not valid Base64.
    const std::string* text = payload.asString();
    std::optional<Bytes> bytes = text ? base64Decode(*text) : std::nullopt;
    if (!bytes) return malformedTag(tag);
    return Value::data(std::move(*bytes));
  }
  if (tag == kDoubleTag) {
    const std::string* text = payload.asString();
    if (text && *text == "nan") return Value(std::numeric_limits<double>::quiet_NaN());
    if (text && *text == "inf") return Value(std::numeric_limits<double>::infinity());
    if (text && *text == "-inf") return Value(-std::numeric_limits<double>::infinity());
    return malformedTag(tag);
  }
  if (tag == kDictionaryTag) {
    auto inner = payload.asDictionary();
    if (!inner) return malformedTag(tag);
    return decodeEntries(*inner);
  }
  // A tag this version does not know: a plain dictionary.
  return decodeEntries(*dictionary);
}

// --- Files ----------------------------------------------------------------------------

struct ReadOutcome {
  enum class Status { Missing, Read, Failed } status = Status::Missing;
  Bytes bytes;
  std::string error;
};

ReadOutcome readWholeFile(const std::string& path) {
  ReadOutcome outcome;
  // O_NONBLOCK: a FIFO put in the store's place must not hang the open.
  const FileDescriptor fd = FileDescriptor::open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // Copied at once, because later library calls may change errno.
    int error = errno;
    if (error == ENOENT) return outcome;
    outcome.status = ReadOutcome::Status::Failed;
    outcome.error = "cannot open: " + errorText(error);
    return outcome;
  }
  struct stat info {};
  // Checks the open descriptor, not the path, so the file examined is the file read, even if the
  // path is replaced in between.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    outcome.status = ReadOutcome::Status::Failed;
    outcome.error = "not a regular file";
    return outcome;
  }
  // The size is just a hint to avoid regrowth; the loop reads until end of file, whatever the
  // length turns out to be.
  outcome.bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome.status = ReadOutcome::Status::Failed;
      outcome.error = "cannot read: " + errorText(errno);
      return outcome;
    }
    if (n == 0) break;
    outcome.bytes.insert(outcome.bytes.end(), buffer, buffer + n);
  }
  outcome.status = ReadOutcome::Status::Read;
  return outcome;
}

std::string directoryOf(const std::string& path) {
  auto parent = fs::path(path).parent_path();
  // A bare file name has no parent, and an empty directory name could not be opened, so
  // "prefs.json" gives ".".
  return parent.empty() ? std::string(".") : parent.string();
}

std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure; retrying it could loop forever without progress.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `text` to a new file beside `path`, syncs it, renames it over `path`
// and syncs the directory. Returns an error text, or nothing on success.
std::optional<std::string> writeAtomically(const std::string& path, std::string_view text) {
  std::string directory = directoryOf(path);
  // The file sits in the target's own directory because rename cannot cross file systems. For
  // "/a/prefs.json" and process 42 the template is "/a/.prefs.json.tmp-42-XXXXXX", the shape that
  // removeStaleTemporaries parses.
  std::string temporary =
      directory + "/." + fileNameOf(path) + std::string(kTemporaryInfix) + std::to_string(::getpid()) + "-XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return "cannot create a temporary file in " + directory + ": " + errorText(errno);

  // The error number comes in as an argument because the close and unlink here may overwrite
  // errno.
  auto fail = [&](std::string what, int error) {
    fd.reset();
    ::unlink(temporary.c_str());
    return std::optional<std::string>(what + ": " + errorText(error));
  };
  if (!writeAll(fd.get(), text)) return fail("cannot write " + temporary, errno);
  // Synced before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("cannot sync " + temporary, errno);
  // Some file systems report a failed write only at close, so this is checked while the old file
  // is still in place.
  if (const int error = fd.close(); error != 0) return fail("cannot close " + temporary, error);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot rename the new file over " + path, errno);

  // The rename is durable once the directory is synced; a failure here is
  // not worth undoing a write that has already replaced the file.
  if (const FileDescriptor dir = FileDescriptor::openDirectory(directory)) ::fsync(dir.get());
  return std::nullopt;
}

// Removes ".<name>.tmp-<pid>-XXXXXX" files of this process or of processes
// that are gone. Called under the path's write lock, so none of this
// process's writes of the file is in progress.
void removeStaleTemporaries(const std::string& path) {
  std::string directory = directoryOf(path);
  std::string prefix = "." + fileNameOf(path) + std::string(kTemporaryInfix);
  DirectoryReader dir = DirectoryReader::open(directory);
  if (!dir) return;
  const pid_t self = ::getpid();
  while (const auto entry = dir.next()) {
    const std::string_view name = entry->name;
    if (entry->type == FileType::Directory || !name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    auto dash = rest.find('-');
    // Skips names without a pid part, so a file that merely shares the prefix is left alone.
    if (dash == 0 || dash == std::string_view::npos) continue;
    long long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      // The cap is tested before each digit is added, so pid cannot overflow. 9999999999 gets
      // through the loop, because it passes the cap with its last digit, and is refused by the
      // check below.
      if (c < '0' || c > '9' || pid > 0x7fffffff) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    // Zero must not reach kill, where it stands for the caller's whole process group.
    if (!digits || pid <= 0 || pid > 0x7fffffff) continue;
    bool gone = false;
    if (static_cast<pid_t>(pid) == self) {
      gone = true;
    } else if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      // ESRCH alone proves that the process is gone. A failure such as EPERM means that it exists,
      // so its file may be in use and stays.
      gone = true;
    }
    if (gone) ::unlinkat(dir.fd(), entry->name.c_str(), 0);
  }
}

std::string corruptSuffix() {
  auto seconds = static_cast<std::time_t>(std::floor(wallTime()));
  std::tm parts{};
  // This text remains if the time cannot be broken into calendar parts, so the file still gets a
  // usable name.
  char text[32] = "unknown-time";
  if (::gmtime_r(&seconds, &parts)) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Moves a damaged store aside and reports it in one line.
void setAside(const std::string& path, const std::string& reason) {
  std::string base = path + std::string(kCorruptInfix) + corruptSuffix();
  std::string target = base;
  struct stat info {};
  // Two stores damaged within the same second would get the same name, so "-2", "-3" and so on are
  // tried. lstat also counts a dangling symbolic link as a taken name.
  for (int n = 2; ::lstat(target.c_str(), &info) == 0 && n < 1000; ++n) target = base + "-" + std::to_string(n);
  std::string message = "the preferences file " + path + " is damaged (" + reason + "); ";
  if (::rename(path.c_str(), target.c_str()) == 0) {
    message += "moved it to " + target + " and started empty";
  } else {
    message += "could not move it aside (" + errorText(errno) + ") and started empty";
  }
  reportDiagnostic(kDiagnosticTag, message);
}

// Gives different spellings of one path the same key: "./x/../prefs.json" and "prefs.json" match.
// The comparison is on text alone, so a symbolic link to the file gets a key of its own.
std::string absoluteKey(const std::string& path) {
  std::error_code error;
  auto absolute = fs::absolute(path, error);
  return "platform.preferences:" + (error ? path : absolute.lexically_normal().string());
}

Dictionary deepCopyEntries(const Dictionary& entries) {
  Dictionary out;
  for (const auto& [key, value] : entries) out.set(key, value.deepCopy());
  return out;
}

}  // namespace

// --- State ------------------------------------------------------------------------------

class Preferences::State : public std::enable_shared_from_this<State> {
 public:
  explicit State(std::string path)
      : path_(std::move(path)),
        writeKey_(absoluteKey(path_)),
        queue_(DispatchQueue::createSerial(std::string(kQueueLabel))) {}

  const std::string& path() const { return path_; }

  // Runs under the write key, so no write of this file from this process overlaps the cleanup or
  // the read. values_ is replaced in the last step, after everything has decoded, so each early
  // return leaves the store empty. The change counter is not touched, and a fresh load is
  // therefore not written back.
  void load() {
    synchronized(writeKey_, [&] {
      std::error_code ignored;
      // A failure here is not reported; if the directory is really unusable, the first write fails
      // and says so.
      fs::create_directories(directoryOf(path_), ignored);
      removeStaleTemporaries(path_);
      auto outcome = readWholeFile(path_);
      if (outcome.status == ReadOutcome::Status::Missing) return;
      if (outcome.status == ReadOutcome::Status::Failed) {
        setAside(path_, outcome.error);
        return;
      }
      auto parsed = Value::fromJson(outcome.bytes);
      if (!parsed) {
        // The parser's message quotes bytes of the file; stored values may be secret.
        setAside(path_, "not valid JSON, " + std::to_string(outcome.bytes.size()) + " bytes");
        return;
      }
      auto top = parsed.value().asDictionary();
      if (!top) {
        setAside(path_, "the top level is " + std::string(kindName(parsed.value().kind())) + ", not an object");
        return;
      }
      auto decoded = decodeEntries(*top);
      if (!decoded) {
        setAside(path_, decoded.error());
        return;
      }
      ReadWriteLock::WriteGuard guard(lock_);
      values_ = std::move(*decoded.value().asDictionary());
    });
  }

  Value get(std::string_view key) const {
    ReadWriteLock::ReadGuard guard(lock_);
    // The pointer leads into values_ and is good only under the lock, so the copy is made before
    // the guard ends.
    const Value* value = values_.find(key);
    return value ? value->deepCopy() : Value();
  }

  bool set(std::string key, const Value& value) {
    // Storing nothing means removing the key, and succeeds even if the key was absent.
    if (value.isNothing()) {
      remove(key);
      return true;
    }
    // Check before copying: the check stops at the depth limit, a deep copy would not.
    auto encoded = encodeValue(value, 1);
    std::optional<std::string> refusal;
    if (!encoded) {
      refusal = encoded.error();
    } else {
      // Runs the real JSON writer on this one entry. A value that it refuses is turned away here;
      // once in the store, it would make every later write of the whole file fail.
      Dictionary probe;
      probe.set(key, std::move(encoded).value());
      if (auto json = Value(std::move(probe)).toJson(); !json) refusal = json.error();
    }
    if (refusal) {
      reportDiagnostic(kDiagnosticTag,
                       "refused to store a value under \"" + printable(key) + "\" in " + path_ + ": " + *refusal);
      return false;
    }
    // Copied before the lock is taken, which keeps the exclusive section short. The store keeps
    // this copy, not the caller's value.
    Value copy = value.deepCopy();
    bool schedule = false;
    {
      ReadWriteLock::WriteGuard guard(lock_);
      values_.set(std::move(key), std::move(copy));
      schedule = noteChangeLocked();
    }
    // Called after the guard has ended, so the queue is not entered with lock_ held.
    if (schedule) scheduleWrite();
    return true;
  }

  bool remove(std::string_view key) {
    bool schedule = false;
    {
      ReadWriteLock::WriteGuard guard(lock_);
      // Removing an absent key is not a change, so it causes no write.
      if (!values_.remove(key)) return false;
      schedule = noteChangeLocked();
    }
    if (schedule) scheduleWrite();
    return true;
  }

  bool contains(std::string_view key) const {
    ReadWriteLock::ReadGuard guard(lock_);
    return values_.contains(key);
  }

  std::vector<std::string> keys() const {
    ReadWriteLock::ReadGuard guard(lock_);
    return values_.keys();
  }

  Dictionary entries() const {
    ReadWriteLock::ReadGuard guard(lock_);
    return deepCopyEntries(values_);
  }

  // Writes when anything changed since the last successful write.
  bool synchronize() {
    return synchronized(writeKey_, [&] {
      std::uint64_t generation = 0;
      Result<std::string> text = std::string();
      {
        ReadWriteLock::ReadGuard guard(lock_);
        // Equal counters mean that the file already holds the current state, or that nothing has
        // changed since loading.
        if (changeCount_ == savedCount_) return true;
        // Remembers which state the text shows. If the snapshot is taken at count 5 and a change
        // makes it 6 during the disk write, savedCount_ becomes 5, and the next call sees 5 and 6
        // differ and writes again.
        generation = changeCount_;
        // The text is made under the read lock and written after it is released, so slow disk work
        // does not hold up readers or changes.
        text = encodeStore();
      }
      std::optional<std::string> error;
      if (!text) {
        error = "cannot encode the store: " + text.error();
      } else {
        error = writeAtomically(path_, text.value());
      }
      if (error) {
        // Reports the first failure of a run and stays quiet until a write succeeds, so a full
        // disk does not produce a message for each change.
        if (!failureReported_) reportDiagnostic(kDiagnosticTag, "could not write the preferences file: " + *error);
        failureReported_ = true;
        return false;
      }
      failureReported_ = false;
      ReadWriteLock::WriteGuard guard(lock_);
      if (generation > savedCount_) savedCount_ = generation;
      return true;
    });
  }

  // At process exit: nowhere to write once the directory is gone (a test's
  // temporary home, removed before exit), so nothing is recreated or reported.
  void synchronizeAtExit() {
    struct stat info {};
    if (::stat(directoryOf(path_).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) synchronize();
  }

 private:
  // True when the caller must schedule the write.
  bool noteChangeLocked() REQUIRES(lock_) {
    // Counted even when a write is already waiting, since the counter is what tells synchronize()
    // that there is something new. Ten quick changes raise it by ten but schedule one write.
    ++changeCount_;
    if (writeScheduled_) return false;
    writeScheduled_ = true;
    return true;
  }

  void scheduleWrite() {
    // A weak pointer, so that a waiting write does not keep the store alive. Once locked, the
    // strong pointer holds it until the write is done.
    std::weak_ptr<State> weak = weak_from_this();
    queue_->after(kPreferencesWriteDelay, [weak] {
      auto self = weak.lock();
      if (!self) return;  // destroyed, and written then
      {
        // Cleared before the write takes its snapshot: a change made after
        // this point schedules a write of its own.
        ReadWriteLock::WriteGuard guard(self->lock_);
        self->writeScheduled_ = false;
      }
      self->synchronize();
    });
  }

  Result<std::string> encodeStore() const REQUIRES_SHARED(lock_) {
    Dictionary out;
    for (const auto& [key, value] : values_) {
      // Starts at depth 1 as set() does, so a value accepted there meets the same limit here.
      auto encoded = encodeValue(value, 1);
      if (!encoded) return Result<std::string>::failure(encoded.error());
      out.set(key, std::move(encoded).value());
    }
    auto json = Value(std::move(out)).toJson(JsonStyle::Pretty);
    if (!json) return json;
    return std::move(json).value() + "\n";
  }

  // Must stay declared before writeKey_, whose initialiser reads it; members are initialised in
  // declaration order.
  const std::string path_;
  const std::string writeKey_;  // the process-wide critical section of this file's writes
  const std::shared_ptr<DispatchQueue> queue_;

  // Taken after the write key where both are needed. Taking them in the other order could deadlock
  // with a running write.
  mutable ReadWriteLock lock_;
  Dictionary values_ GUARDED_BY(lock_);
  // The store has unsaved changes exactly when this differs from savedCount_.
  std::uint64_t changeCount_ GUARDED_BY(lock_) = 0;
  std::uint64_t savedCount_ GUARDED_BY(lock_) = 0;
  bool writeScheduled_ GUARDED_BY(lock_) = false;
  bool failureReported_ = false;  // under the write key
};

// --- Preferences ---------------------------------------------------------------------------

namespace {
// The exit handler is a plain function that cannot capture anything, so it finds the store through
// this pointer.
std::atomic<Preferences*> gStandard{nullptr};
}  // namespace

Preferences& Preferences::standard() {
  // Initialisation of a local static runs once even if several threads arrive together, so one
  // store is made and one exit handler registered.
  static Preferences* instance = [] {
    // Lives for the process, like every platform singleton; written at exit.
    auto* created = new Preferences(preferencesDirectory() + "/" + std::string(kStandardPreferencesFileName));
    gStandard.store(created, std::memory_order_release);
    std::atexit([] {
      if (auto* store = gStandard.load(std::memory_order_acquire)) store->state_->synchronizeAtExit();
    });
    return created;
  }();
  return *instance;
}

Preferences::Preferences(std::string path) : state_(std::make_shared<State>(std::move(path))) { state_->load(); }

// A delayed write that is still waiting will find its weak pointer expired, so unsaved changes are
// written here.
Preferences::~Preferences() { state_->synchronize(); }

const std::string& Preferences::path() const { return state_->path(); }

Value Preferences::get(std::string_view key) const { return state_->get(key); }

bool Preferences::set(std::string key, Value value) { return state_->set(std::move(key), value); }

bool Preferences::remove(std::string_view key) { return state_->remove(key); }

bool Preferences::contains(std::string_view key) const { return state_->contains(key); }

std::vector<std::string> Preferences::keys() const { return state_->keys(); }

Dictionary Preferences::dictionaryRepresentation() const { return state_->entries(); }

std::optional<std::string> Preferences::stringForKey(std::string_view key) const {
  // Kept in a local because asString() returns a pointer into it.
  Value value = get(key);
  if (const std::string* text = value.asString()) return *text;
  // Numbers are given as text; the remaining kinds, and a missing key, give no string.
  if (value.isNumber()) return value.description();
  return std::nullopt;
}

std::int64_t Preferences::integerForKey(std::string_view key) const { return get(key).integerValue(); }

bool Preferences::boolForKey(std::string_view key) const { return get(key).boolValue(); }

double Preferences::doubleForKey(std::string_view key) const { return get(key).doubleValue(); }

std::optional<Dictionary> Preferences::dictionaryForKey(std::string_view key) const {
  // get() has already made a copy, so moving out of it leaves the store untouched.
  if (auto dictionary = get(key).asDictionary()) return std::move(*dictionary);
  return std::nullopt;
}

std::optional<Array> Preferences::arrayForKey(std::string_view key) const {
  if (auto array = get(key).asArray()) return std::move(*array);
  return std::nullopt;
}

std::optional<Bytes> Preferences::dataForKey(std::string_view key) const {
  Value value = get(key);
  // The pointer leads into the local value, so the bytes are copied out before it goes away.
  if (const Bytes* bytes = value.asData()) return *bytes;
  return std::nullopt;
}

std::optional<double> Preferences::dateForKey(std::string_view key) const { return get(key).asDate(); }

bool Preferences::synchronize() { return state_->synchronize(); }

}  // namespace platform
