// The window engine: blocks sent ahead of their acknowledgements, kept in a
// ring of slots until an acknowledgement rule releases them.
//
//   TransferWindow window(AckRule::kPerBlock);       // ring of 17 slots
//   window.SetLimit(8);                              // at most 8 in flight
//   window.Send(line, key, address, data, n);        // waits once when full
//   ...
//   window.Drain(line);                              // every block acknowledged
//
// The engine never touches the link itself: each transfer hands it a
// WindowLine that sends one block, receives one acknowledgement (within the
// link's reply time-out) and writes the transfer's own traces. So the same
// loop serves the programmer download, MCU flash and remote files, each with
// its wire format, and runs in tests against a scripted line.
//
// Acknowledgement rules:
//  - kPerBlock: an acknowledgement names one block (its key). The head's
//    releases the head; one for a later block only marks that slot, which is
//    then released without another wait when it reaches the head. Nothing
//    (or a broken packet) resends the head block only.
//  - kCumulativeSequence: keys are 15-bit sequence numbers (bit 15 is a flag
//    and ignored); an acknowledgement of s releases every block up to s.
//    Nothing resends every outstanding block. Sequence numbers wrap: "up to"
//    is judged modulo 2^15 within half the range.
//  - kCumulativePosition: keys are byte positions; a positive acknowledgement
//    of p releases every block at a position up to p. Nothing, or a negative
//    acknowledgement, starts go-back-N recovery (Recover): the head block is
//    sent again (WindowLine::BeforeResend says how often) and acknowledgements
//    are read until the head is released, one head after the other, until
//    the ring is empty.
//  - kReadAhead: the ring holds requests sent ahead of their data (a remote
//    read). Request sends one and keeps its slot, keyed by the position it
//    asks for. Arriving data (a positive Ack carrying its bytes) fills the
//    slot whose key is its position; data for no waiting slot (late, or a
//    duplicate of a slot already filled) is dropped. AwaitData waits until
//    the head holds its data: every try that ends with nothing sends the
//    head's request again. Take hands out the head's bytes and releases the
//    slot once they are all taken; that, not an acknowledgement, makes room.
//    Drain takes what is still in flight without asking again.
// With every rule an intact packet that acknowledges nothing costs a try and
// changes nothing; a refusal (the unit could not take a block) ends the wait
// with false at once. A failed wait leaves the ring as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transfer/transfer_policy.h"

namespace fw {

struct TransferSlot {
  uint32_t key = 0;      // what its acknowledgement names: address, offset, sequence field or position
  uint32_t address = 0;  // where the block goes, for the resend
  std::array<uint8_t, kSlotCapacity> data{};
  uint32_t length = 0;
  bool acknowledged = false;
};

// What one wait for an acknowledgement brought.
struct Ack {
  enum class Kind : uint8_t {
    kNone,      // nothing within the time-out, or a packet that failed its checks
    kForeign,   // an intact packet that acknowledges nothing of this transfer
    kPositive,  // an acknowledgement naming `key`
    kNegative,  // the unit asks for the blocks again (not acknowledged)
    kRefused,   // the unit could not take a block: the transfer stops
  };
  Kind kind = Kind::kNone;
  uint32_t key = 0;
  // kReadAhead only: the bytes a positive Ack brings (at most kWindowBlockMax).
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

enum class AckRule { kPerBlock, kCumulativeSequence, kCumulativePosition, kReadAhead };

// How the engine reaches the line: one per transfer.
class WindowLine {
 public:
  virtual ~WindowLine() = default;
  // Sends one block without waiting for its reply.
  virtual void Send(const TransferSlot& slot) = 0;
  // Waits (at most the link's reply time-out) for one acknowledgement.
  virtual Ack Receive() = 0;
  // A try that did not release the head ("ACK MISSING FOR ..." and "!").
  virtual void Missing(const TransferSlot& head, const Ack& got) {
    (void)head;
    (void)got;
  }
  // A wait whose tries are used up ("FAILED").
  virtual void Failed() {}
  // Go-back-N only: before attempt `attempt` (0-based) of resending the
  // head; returns how many times the head is sent on this attempt.
  virtual int BeforeResend(int attempt) {
    (void)attempt;
    return 1;
  }
};

class TransferWindow {
 public:
  explicit TransferWindow(AckRule rule, size_t slots = kRingSlots, size_t limit = kOverlappedWindow);

  void SetLimit(size_t limit) { limit_ = limit == 0 ? 1 : limit; }
  size_t Limit() const { return limit_; }
  size_t Outstanding() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // The oldest outstanding block (only while not Empty).
  const TransferSlot& Head() const { return slots_[head_]; }
  // The i-th outstanding block from the head.
  const TransferSlot& At(size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  // Waits once for an acknowledgement when the window is full, then sends the
  // block and keeps it until it is acknowledged. length <= kWindowBlockMax.
  // False when that wait failed (nothing is sent then).
  bool Send(WindowLine& line, uint32_t key, uint32_t address, const uint8_t* data, uint32_t length);
  // --- kReadAhead ---
  // Room for another request (the limit and the ring).
  bool CanRequest() const { return !Full(); }
  // Sends a request for the block at `key` (no wait) and keeps its slot.
  void Request(WindowLine& line, uint32_t key, uint32_t address);
  // True when the head holds its data.
  bool HeadReady() const { return !Empty() && Head().acknowledged; }
  enum class DataWait { kReady, kRefused, kFailed };
  // Reads arriving data until the head holds its own; after a try that
  // brought nothing the head's request goes again (Missing, then Send), at
  // most `tries` tries; then Failed.
  DataWait AwaitData(WindowLine& line, int tries);
  // Moves up to `max` bytes of the ready head to `out` (may be null); the
  // head's key moves on by what was taken and the slot is released once it
  // is empty (at once for a block of no bytes). Returns the bytes taken.
  uint32_t Take(uint8_t* out, uint32_t max);

  // Waits until the head block (kPerBlock) or at least the head block
  // (cumulative rules) is released; at most kAckTries tries.
  bool Await(WindowLine& line);
  // Awaits until the ring is empty; false on the first failed wait.
  bool Drain(WindowLine& line);
  // Forgets every outstanding block (a new transfer).
  void Clear();

 private:
  bool Full() const;
  void Release();
  bool AwaitPerBlock(WindowLine& line);
  bool AwaitCumulative(WindowLine& line);
  bool Recover(WindowLine& line);
  // kReadAhead: reads data until the head is ready (kReady), a try brings
  // nothing (kFailed) or the unit refuses (kRefused).
  DataWait Gather(WindowLine& line);
  bool DrainData(WindowLine& line);
  // Releases from the head every block that `key` covers; true when any.
  bool ReleaseUpTo(uint32_t key);
  bool Covers(uint32_t ackKey, uint32_t blockKey) const;

  AckRule rule_;
  std::vector<TransferSlot> slots_;
  size_t limit_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t count_ = 0;
};

// The chunk path of the buffered protocol: splits `length` bytes into chunks
// of at most kChunkMax bytes at buffer offsets 0, 128, ... (the offset is the
// chunk's key and address), sends them through `ring` (whose limit should be
// kChunkWindow) and awaits until every chunk is acknowledged. The commit that
// moves the buffer to its target is the caller's.
bool SendChunks(TransferWindow& ring, WindowLine& line, const uint8_t* data, size_t length);

}  // namespace fw
