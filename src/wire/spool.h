#pragma once
// The disk spool: what the outbound buffer cannot hold in memory, or must not
// lose to a crash while the server is away, waits in segment files of one
// directory (format in wire/segment.h), one stream of segments per kind so
// events and points each keep their order and events can go first.
//
// The byte cap holds at every moment: before a record is written, whole
// segments go, the oldest point segment first, events only when no point
// segment is left. Records older than the age limit are dropped unsent. A
// torn or damaged tail is skipped with a log line. The directory is locked
// (flock on "lock"), so a second agent cannot share it.
//
// A plain object of the scheduler thread; its file calls are local-disk
// appends and reads of at most one record.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "wire/segment.h"

namespace vigil::wire {

class Spool {
 public:
  struct Options {
    std::string dir;
    uint64_t max_bytes = uint64_t{256} << 20;
    int64_t max_age = 86400;     // seconds
    uint64_t segment_bytes = 0;  // 0: max_bytes / 16, at most 4 MiB
  };
  struct Record {
    SpoolKind kind = SpoolKind::kPoints;
    uint32_t items = 0;
    int64_t time = 0;
    std::string body;
  };
  // Items dropped, by kind ([0] points, [1] events) and reason.
  struct Drops {
    uint64_t cap[2] = {0, 0};      // pushed out by the byte cap
    uint64_t age[2] = {0, 0};      // older than the age limit
    uint64_t damaged[2] = {0, 0};  // lost to damage (a damaged tail found at start counts as one)
  };
  struct Opened {
    std::unique_ptr<Spool> spool;
    core::Error err;
    bool locked = false;  // another agent holds the directory
  };

  // Creates the directory (0700) when missing, locks it, and takes up what a
  // previous run left there. `now`: unix seconds.
  static Opened Open(const Options& options, int64_t now);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends one request. An error means the disk took nothing (a partial
  // write is cut back); the caller keeps the request.
  core::Error Append(SpoolKind kind, uint32_t items, int64_t now, std::string_view body);
  // Makes the appends so far durable (a power cut keeps them).
  core::Error Sync();
  // The oldest record of a kind not yet delivered; records past the age
  // limit and damaged ones on the way are dropped.
  std::optional<Record> Front(SpoolKind kind, int64_t now);
  // The record Front gave was delivered.
  void Pop(SpoolKind kind);
  // Drops whole segments past the age limit.
  void Expire(int64_t now);
  // New limits (a reload): what is over the cap or past the age goes now.
  // An explicit segment size stays; a derived one follows the cap.
  void SetLimits(uint64_t max_bytes, int64_t max_age, int64_t now);

  bool Pending(SpoolKind kind) const;
  uint64_t bytes() const { return bytes_; }
  uint64_t max_bytes() const { return opt_.max_bytes; }
  const Drops& drops() const { return drops_; }
  const std::string& dir() const { return opt_.dir; }

 private:
  struct Segment {
    uint64_t seq = 0;
    uint64_t size = 0;  // bytes in the file
    uint64_t end = 0;   // end of the last good record
    uint64_t records = 0;  // not yet delivered
    uint64_t items = 0;    // not yet delivered
    int64_t newest = 0;
  };
  struct Stream {
    std::deque<Segment> segments;  // oldest first
    int write_fd = -1;             // open on segments.back() while appending
    uint64_t read_offset = 0;      // in segments.front()
    int read_fd = -1;
    uint64_t read_seq = 0;
    uint64_t front_size = 0;  // of the record Front gave
    uint32_t front_items = 0;
    bool dirty = false;
  };

  explicit Spool(Options options);
  std::string Name(SpoolKind kind, uint64_t seq) const;
  void Scan(SpoolKind kind, Segment& seg, uint64_t from);
  // Deletes the oldest segment of a kind; what it held undelivered is counted in `reason`.
  void RemoveFront(SpoolKind kind, uint64_t (&reason)[2]);
  bool MakeRoom(uint64_t need);
  void SaveCursor();
  void CloseWrite(Stream& s);
  void CloseRead(Stream& s);
  Stream& S(SpoolKind k) { return streams_[static_cast<int>(k)]; }

  Options opt_;
  bool derived_segment_bytes_ = false;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
  int cursor_fd_ = -1;
  bool dir_dirty_ = false;
  uint64_t next_seq_ = 1;
  uint64_t bytes_ = 0;
  Stream streams_[2];
  Drops drops_;
};

}  // namespace vigil::wire
