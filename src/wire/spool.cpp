/*
 * Queues requests in numbered append-only files, one stream per kind, and hands them back oldest
 * first. Open locks the directory, rebuilds both streams from the files and the cursor, and scans
 * the segments it keeps; from then on Append writes at the back and Front reads at the front.
 * Front only peeks: Pop moves the read position and saves the cursor. After start, whole segments
 * leave through RemoveFront, which keeps bytes_, the descriptors and the cursor in step. Appended
 * data is flushed by Sync or when its segment is closed.
 */
#include "wire/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/log.h"

namespace vigil::wire {
namespace {

constexpr const char* kPrefix[2] = {"points-", "events-"};
constexpr const char kSuffix[] = ".seg";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// pread may return less than asked, so this loops until n bytes or the end of the file. On false,
// buf is cut to what was read, which Open relies on for the short pid text.
bool ReadAt(int fd, std::string& buf, size_t n, uint64_t at) {
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return got == n;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// "points-00000000000000a1.seg" -> kind and seq.
bool ParseName(const char* name, int& kind, uint64_t& seq) {
  const std::string_view n(name);
  for (int k = 0; k < 2; ++k) {
    const std::string_view p(kPrefix[k]);
    // Accepts just the form Name produces: prefix, 16 lower-case hex digits, 4-character suffix.
    // The digits 00000000000000a1 give 10 * 16 + 1 = 161.
    if (n.size() != p.size() + 16 + 4 || n.substr(0, p.size()) != p || n.substr(n.size() - 4) != kSuffix) continue;
    uint64_t v = 0;
    for (char c : n.substr(p.size(), 16)) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        return false;
      }
      v = v << 4 | static_cast<uint64_t>(d);
    }
    kind = k;
    seq = v;
    return true;
  }
  return false;
}

}  // namespace

Spool::Spool(Options options) : opt_(std::move(options)) {
  derived_segment_bytes_ = opt_.segment_bytes == 0;
  // A 256 MiB cap gives 16 MiB, cut to 4 MiB; a 32 MiB cap gives 2 MiB. The 4096 floor below
  // applies to an explicit size too.
  if (derived_segment_bytes_) opt_.segment_bytes = std::min<uint64_t>(opt_.max_bytes / 16, uint64_t{4} << 20);
  opt_.segment_bytes = std::max<uint64_t>(opt_.segment_bytes, 4096);
}

Spool::~Spool() {
  for (Stream& s : streams_) {
    CloseWrite(s);
    CloseRead(s);
  }
  // Closing lock_fd_ gives up the flock, so it comes after the segments are flushed and closed.
  for (int fd : {cursor_fd_, lock_fd_, dir_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Spool::Name(SpoolKind kind, uint64_t seq) const {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(seq));
  return std::string(kPrefix[static_cast<int>(kind)]) + hex + kSuffix;
}

void Spool::CloseWrite(Stream& s) {
  if (s.write_fd < 0) return;
  if (s.dirty) (void)::fdatasync(s.write_fd);
  ::close(s.write_fd);
  s.write_fd = -1;
  s.dirty = false;
}

void Spool::CloseRead(Stream& s) {
  if (s.read_fd >= 0) ::close(s.read_fd);
  s.read_fd = -1;
  s.read_seq = 0;
}

Spool::Opened Spool::Open(const Options& options, int64_t now) {
  Opened out;
  std::unique_ptr<Spool> sp(new Spool(options));
  const std::string& dir = sp->opt_.dir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    out.err = core::Error(Errno("spool directory " + dir));
    return out;
  }
  sp->dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (sp->dir_fd_ < 0) {
    out.err = core::Error(Errno("spool directory " + dir));
    return out;
  }
  sp->lock_fd_ = ::openat(sp->dir_fd_, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (sp->lock_fd_ < 0) {
    out.err = core::Error(Errno("spool directory " + dir + ": lock"));
    return out;
  }
  if (::flock(sp->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    std::string pid;
    (void)ReadAt(sp->lock_fd_, pid, 20, 0);
    pid.erase(std::find_if(pid.begin(), pid.end(), [](char c) { return c < '0' || c > '9'; }), pid.end());
    out.locked = true;
    out.err = core::Error("spool directory " + dir + " is in use by another agent" +
                          (pid.empty() ? std::string() : " (pid " + pid + ")"));
    return out;
  }
  // Written only once the lock is held, so a refused start can read the holder's pid and does not
  // overwrite it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(sp->lock_fd_, 0) != 0 || ::pwrite(sp->lock_fd_, pid.data(), pid.size(), 0) < 0) {
    out.err = core::Error(Errno("spool directory " + dir + ": lock"));
    return out;
  }

  // What the previous runs left, by kind, oldest first.
  std::map<uint64_t, std::pair<int, uint64_t>> found;  // seq -> kind, size
  // closedir closes the descriptor it was given, so it gets a duplicate and dir_fd_ stays open.
  if (DIR* d = ::fdopendir(::dup(sp->dir_fd_))) {
    while (dirent* e = ::readdir(d)) {
      int kind;
      uint64_t seq;
      if (!ParseName(e->d_name, kind, seq)) continue;
      struct stat st;
      if (::fstatat(sp->dir_fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        log::Logf("[W] spool: {}/{} is not a regular file; left alone", dir, e->d_name);
        continue;
      }
      found[seq] = {kind, static_cast<uint64_t>(st.st_size)};
      sp->next_seq_ = std::max(sp->next_seq_, seq + 1);
    }
    ::closedir(d);
  }

  // Where delivery stopped.
  SpoolCursor cursor;
  sp->cursor_fd_ = ::openat(sp->dir_fd_, "cursor", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (sp->cursor_fd_ < 0) {
    out.err = core::Error(Errno("spool directory " + dir + ": cursor"));
    return out;
  }
  std::string cur;
  // A missing, short or mismatching cursor leaves both pairs at zero. No segment then counts as
  // delivered and reading starts right after the header, so records may be sent twice rather than
  // lost.
  if (ReadAt(sp->cursor_fd_, cur, kCursorSize, 0)) (void)DecodeCursor(cur, cursor);

  for (auto& [seq, what] : found) {
    const auto [kind, size] = what;
    if (seq < cursor.seq[kind]) {  // delivered before the last stop
      (void)::unlinkat(sp->dir_fd_, sp->Name(static_cast<SpoolKind>(kind), seq).c_str(), 0);
      continue;
    }
    Segment s;
    s.seq = seq;
    s.size = size;
    sp->streams_[kind].segments.push_back(s);
    sp->bytes_ += size;
  }
  // Over the cap already (a smaller cap, files put here by hand): the oldest
  // go before anything is read, so a huge file is never scanned.
  bool any_segment = true;
  while (sp->bytes_ > sp->opt_.max_bytes && any_segment) {
    any_segment = false;
    for (int k = 0; k < 2 && !any_segment; ++k) {
      Stream& s = sp->streams_[k];
      if (s.segments.empty()) continue;
      log::Logf("[W] spool: {} ({} bytes) removed to hold the {}-byte cap", sp->Name(static_cast<SpoolKind>(k),
                s.segments.front().seq), s.segments.front().size, sp->opt_.max_bytes);
      (void)::unlinkat(sp->dir_fd_, sp->Name(static_cast<SpoolKind>(k), s.segments.front().seq).c_str(), 0);
      sp->bytes_ -= s.segments.front().size;
      s.segments.pop_front();
      any_segment = true;
    }
  }
  for (int k = 0; k < 2; ++k) {
    Stream& s = sp->streams_[k];
    for (Segment& seg : s.segments) {
      // Only the segment the cursor names can be partly delivered. Its counts cover the records
      // that end after the saved offset; other segments count in full.
      const bool at_cursor = seg.seq == cursor.seq[k];
      sp->Scan(static_cast<SpoolKind>(k), seg, at_cursor ? cursor.offset[k] : kSegmentHeaderSize);
    }
    if (!s.segments.empty()) {
      const Segment& front = s.segments.front();
      s.read_offset = front.seq == cursor.seq[k] ? std::max<uint64_t>(cursor.offset[k], kSegmentHeaderSize)
                                                 : kSegmentHeaderSize;
    }
  }
  sp->Expire(now);
  out.spool = std::move(sp);
  return out;
}

// Reads a segment through: its good records from `from` on are still to go.
void Spool::Scan(SpoolKind kind, Segment& seg, uint64_t from) {
  const std::string name = Name(kind, seg.seq);
  // The name may have changed hands since the directory was listed: O_NOFOLLOW refuses a symlink,
  // and O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd = ::openat(dir_fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  const SegmentWalk w = WalkSegment(seg.size, from, kind, [fd](std::string& buf, size_t n, uint64_t at) {
    return fd >= 0 && ReadAt(fd, buf, n, at);
  });
  if (fd >= 0) ::close(fd);
  // end and records stay 0, so Front removes the file once it is at the front; until then its size
  // counts against the cap.
  if (!w.header_ok) {
    log::Logf("[W] spool: {}/{} has no valid header; skipped", opt_.dir, name);
    return;
  }
  if (w.stop != RecordCheck::kOk) {
    log::Logf("[W] spool: {}/{}: {} record at byte {}; the {} bytes after it are skipped", opt_.dir, name,
              w.stop == RecordCheck::kShort ? "torn" : "damaged", w.end, seg.size - w.end);
    ++drops_.damaged[static_cast<int>(kind)];
  }
  seg.end = w.end;
  seg.records = w.records;
  seg.items = w.items;
  seg.newest = w.newest;
}

bool Spool::Pending(SpoolKind kind) const {
  const auto& segs = streams_[static_cast<int>(kind)].segments;
  return std::any_of(segs.begin(), segs.end(), [](const Segment& s) { return s.records > 0; });
}

void Spool::SaveCursor() {
  SpoolCursor c;
  for (int k = 0; k < 2; ++k) {
    const Stream& s = streams_[k];
    c.seq[k] = s.segments.empty() ? next_seq_ : s.segments.front().seq;
    c.offset[k] = s.segments.empty() ? kSegmentHeaderSize : s.read_offset;
  }
  const std::string data = EncodeCursor(c);
  (void)::pwrite(cursor_fd_, data.data(), data.size(), 0);
}

void Spool::RemoveFront(SpoolKind kind, uint64_t (&reason)[2]) {
  Stream& s = S(kind);
  const Segment seg = s.segments.front();
  reason[static_cast<int>(kind)] += seg.items;
  if (s.segments.size() == 1) CloseWrite(s);
  if (s.read_seq == seg.seq) CloseRead(s);
  (void)::unlinkat(dir_fd_, Name(kind, seg.seq).c_str(), 0);
  bytes_ -= seg.size;
  s.segments.pop_front();
  s.read_offset = kSegmentHeaderSize;
  // Makes a later Pop for a record of the removed segment do nothing; otherwise it would skip
  // bytes in the next one.
  s.front_size = 0;
  dir_dirty_ = true;
  SaveCursor();
}

// Deletes the oldest segments until `need` more bytes fit: points first,
// events only when no point segment is left. False when nothing is left to
// delete and it still does not fit.
bool Spool::MakeRoom(uint64_t need) {
  // With a cap of 10000, 9500 bytes held and 600 needed, removing a 4000-byte segment leaves 5500,
  // and the 6100 then fit.
  while (bytes_ + need > opt_.max_bytes) {
    if (!S(SpoolKind::kPoints).segments.empty()) {
      RemoveFront(SpoolKind::kPoints, drops_.cap);
    } else if (!S(SpoolKind::kEvents).segments.empty()) {
      RemoveFront(SpoolKind::kEvents, drops_.cap);
    } else {
      return false;
    }
  }
  return true;
}

core::Error Spool::Append(SpoolKind kind, uint32_t items, int64_t now, std::string_view body) {
  const int k = static_cast<int>(kind);
  const std::string rec = EncodeRecord(items, now, body);
  Stream& s = S(kind);
  if (rec.size() + kSegmentHeaderSize > opt_.max_bytes) {  // can never fit
    // No error is returned, so the caller does not keep the request for another try; the loss
    // shows only in drops_.
    drops_.cap[k] += items;
    return {};
  }
  // With a limit of 4096, a segment of 4000 bytes is closed before a 120-byte record. The test
  // applies only to an open segment, so a record larger than the limit still gets a segment of its
  // own.
  if (s.write_fd >= 0 && s.segments.back().size + rec.size() > opt_.segment_bytes) CloseWrite(s);
  // Room for the record, and for a segment header when a segment must be
  // started (making room may remove the one being written).
  for (;;) {
    const bool fresh = s.write_fd < 0;
    if (!MakeRoom(rec.size() + (fresh ? kSegmentHeaderSize : 0))) {
      drops_.cap[k] += items;
      return {};
    }
    // If the open segment was just removed, a header is needed that this pass did not count, so
    // room is made again with 16 bytes more.
    if (fresh || s.write_fd >= 0) break;
  }
  // write_fd starts at -1 and is set only here, so a file from an earlier run, perhaps with a torn
  // tail, is never appended to.
  if (s.write_fd < 0) {  // MakeRoom may have removed the segment being written too
    const uint64_t seq = next_seq_;
    const std::string name = Name(kind, seq);
    const int fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return core::Error(Errno("create " + opt_.dir + "/" + name));
    if (!WriteAll(fd, EncodeSegmentHeader(kind))) {
      core::Error e(Errno("write " + opt_.dir + "/" + name));
      ::close(fd);
      (void)::unlinkat(dir_fd_, name.c_str(), 0);
      return e;
    }
    // Advanced only after the header is written. A failed try unlinks its file, so O_EXCL lets the
    // same number be used again.
    ++next_seq_;
    Segment seg;
    seg.seq = seq;
    seg.size = seg.end = kSegmentHeaderSize;
    if (s.segments.empty()) s.read_offset = kSegmentHeaderSize;
    s.segments.push_back(seg);
    s.write_fd = fd;
    bytes_ += kSegmentHeaderSize;
    dir_dirty_ = true;
  }
  Segment& seg = s.segments.back();
  if (!WriteAll(s.write_fd, rec)) {
    // The message is built before ftruncate can change errno. After a good cut, O_APPEND puts the
    // next record at seg.size again.
    core::Error e(Errno("write " + opt_.dir + "/" + Name(kind, seg.seq)));
    // Nothing half-written may stay: the next start would take it for a torn tail.
    if (::ftruncate(s.write_fd, static_cast<off_t>(seg.size)) != 0) {
      seg.end = seg.size;  // records after it would be unreachable: start another segment
      CloseWrite(s);
    }
    return e;
  }
  seg.size += rec.size();
  seg.end = seg.size;
  ++seg.records;
  seg.items += items;
  seg.newest = std::max(seg.newest, now);
  bytes_ += rec.size();
  s.dirty = true;
  return {};
}

core::Error Spool::Sync() {
  core::Error err;
  for (Stream& s : streams_) {
    if (!s.dirty || s.write_fd < 0) continue;
    if (::fdatasync(s.write_fd) != 0 && !err) err = core::Error(Errno("fdatasync " + opt_.dir));
    s.dirty = false;
  }
  // A created or removed name is durable only once the directory itself is synced; fdatasync on
  // the segment covers just its data.
  if (dir_dirty_) {
    (void)::fsync(dir_fd_);
    dir_dirty_ = false;
  }
  return err;
}

std::optional<Spool::Record> Spool::Front(SpoolKind kind, int64_t now) {
  const int k = static_cast<int>(kind);
  Stream& s = S(kind);
  std::string buf;
  while (!s.segments.empty()) {
    Segment& seg = s.segments.front();
    const bool writing = s.write_fd >= 0 && s.segments.size() == 1;
    if (s.read_offset >= seg.end || seg.records == 0) {
      // More records may still be appended, so the file being written is kept even when read to
      // its end.
      if (writing) return std::nullopt;
      // Items still counted at this point, left when end was cut back below, are booked as
      // damaged.
      RemoveFront(kind, drops_.damaged);  // nothing undelivered is left in it
      continue;
    }
    if (s.read_seq != seg.seq) {
      CloseRead(s);
      s.read_fd = ::openat(dir_fd_, Name(kind, seg.seq).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (s.read_fd < 0) {
        log::Logf("[W] spool: {}", Errno("open " + opt_.dir + "/" + Name(kind, seg.seq)));
        seg.end = s.read_offset;  // unreadable: counted as damaged, then removed
        continue;
      }
      s.read_seq = seg.seq;
    }
    RecordHead head;
    std::string_view body;
    RecordCheck check = RecordCheck::kShort;
    // The head is read first to learn the length, then head and body together for the checksum.
    // The bound on the length keeps a damaged head from asking for a huge buffer.
    if (ReadAt(s.read_fd, buf, kRecordHeadSize, s.read_offset)) {
      head = DecodeRecordHead(buf);
      if (head.length <= kMaxRecordBody && ReadAt(s.read_fd, buf, kRecordHeadSize + head.length, s.read_offset)) {
        check = CheckRecord(buf, head, body);
      } else if (head.length > kMaxRecordBody) {
        check = RecordCheck::kDamaged;
      }
    }
    if (check != RecordCheck::kOk) {  // changed beneath us since it was written or scanned
      log::Logf("[W] spool: {}/{}: damaged record at byte {}; the rest of the segment is skipped", opt_.dir,
                Name(kind, seg.seq), s.read_offset);
      // Sends the next pass into the removal branch above. The write descriptor must go too, or
      // that branch would take the segment as still growing and return nothing.
      seg.end = s.read_offset;
      if (writing) CloseWrite(s);
      continue;
    }
    const uint64_t size = kRecordHeadSize + head.length;
    // With now at 100000 and a limit of 86400 the cut is at 13600: a record from 13599 is dropped,
    // one from 13600 is kept.
    if (opt_.max_age > 0 && head.time < now - opt_.max_age) {
      drops_.age[k] += head.items;
      s.read_offset += size;
      --seg.records;
      seg.items -= std::min<uint64_t>(seg.items, head.items);
      SaveCursor();
      continue;
    }
    // The read position does not move yet; Pop adds this size later. Until then another Front
    // reads the same record again, unless it has aged out.
    s.front_size = size;
    s.front_items = head.items;
    // body points into buf, which ends with this call, hence the copy.
    return Record{kind, head.items, head.time, std::string(body)};
  }
  return std::nullopt;
}

void Spool::Pop(SpoolKind kind) {
  Stream& s = S(kind);
  if (s.segments.empty() || s.front_size == 0) return;
  Segment& seg = s.segments.front();
  s.read_offset += s.front_size;
  s.front_size = 0;
  if (seg.records) --seg.records;
  seg.items -= std::min<uint64_t>(seg.items, s.front_items);
  const bool writing = s.write_fd >= 0 && s.segments.size() == 1;
  // A fully delivered segment that is still open for writing stays for further appends; Front
  // removes it once it has been closed.
  if (seg.records == 0 && !writing) {
    // Delivered items are not drops, so any count left over goes into a throwaway array.
    uint64_t none[2] = {0, 0};
    RemoveFront(kind, none);
    return;
  }
  // The cursor is written here but not synced, so after a power cut records already delivered may
  // be sent again.
  SaveCursor();
}

void Spool::Expire(int64_t now) {
  if (opt_.max_age <= 0) return;
  for (int k = 0; k < 2; ++k) {
    Stream& s = streams_[k];
    // newest is the latest time in the segment, so once it is past the limit every good record in
    // it is. Single old records in a younger segment are left to Front.
    while (!s.segments.empty() && s.segments.front().newest < now - opt_.max_age) {
      RemoveFront(static_cast<SpoolKind>(k), drops_.age);
    }
  }
}

void Spool::SetLimits(uint64_t max_bytes, int64_t max_age, int64_t now) {
  opt_.max_bytes = max_bytes;
  opt_.max_age = max_age;
  if (derived_segment_bytes_) {
    opt_.segment_bytes = std::max<uint64_t>(std::min<uint64_t>(max_bytes / 16, uint64_t{4} << 20), 4096);
  }
  // The result can be ignored: with no segment left bytes_ is 0, which fits any cap.
  MakeRoom(0);
  Expire(now);
}

}  // namespace vigil::wire
