/*
 * Keeps blocks in flight in a ring of slots with head, tail and count, and releases them by the
 * AckRule given at construction. Send copies a block into the tail slot and sends it, waiting
 * through Await when the ring is full. Per-block acks release by key, cumulative acks release
 * every covered slot, the position rule falls back to go-back-N in Recover, and read-ahead slots
 * are requests that fill with received data and are consumed by Take. WindowLine does the sending
 * and receiving and is told of each missing ack and of final failure.
 */
#include "transfer/window.h"

#include <algorithm>
#include <cstring>

namespace fw {

namespace {
constexpr uint32_t kSequenceMask = 0x7FFF;
constexpr uint32_t kSequenceHalf = 0x4000;
}  // namespace

TransferWindow::TransferWindow(AckRule rule, size_t slots, size_t limit)
    : rule_(rule), slots_(std::max<size_t>(slots, 2)), limit_(limit == 0 ? 1 : limit) {}

void TransferWindow::Clear() {
  head_ = tail_ = count_ = 0;
}

bool TransferWindow::Full() const {
  // Full at the window limit or when only the spare slot is left; with 17 slots and limit 8, full
  // at 8 outstanding.
  return count_ >= limit_ || (tail_ + 1) % slots_.size() == head_;
}

// Clears the acknowledged mark so the slot can be reused; the caller must hold a non-empty ring.
void TransferWindow::Release() {
  slots_[head_].acknowledged = false;
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

bool TransferWindow::Send(WindowLine& line, uint32_t key, uint32_t address, const uint8_t* data,
                          uint32_t length) {
  // A failed wait for room leaves the ring unchanged and nothing is sent.
  if (Full() && !Await(line)) return false;
  TransferSlot& slot = slots_[tail_];
  slot.key = key;
  slot.address = address;
  // At most kWindowBlockMax bytes are copied into the slot and sent.
  slot.length = std::min(length, kWindowBlockMax);
  if (slot.length > 0) std::memcpy(slot.data.data(), data, slot.length);
  slot.acknowledged = false;
  line.Send(slot);
  tail_ = (tail_ + 1) % slots_.size();
  ++count_;
  return true;
}

bool TransferWindow::Await(WindowLine& line) {
  if (Empty()) return true;
  // In read-ahead, awaiting means waiting until the head request has its data.
  if (rule_ == AckRule::kReadAhead) return AwaitData(line, kAckTries) == DataWait::kReady;
  return rule_ == AckRule::kPerBlock ? AwaitPerBlock(line) : AwaitCumulative(line);
}

bool TransferWindow::Drain(WindowLine& line) {
  if (rule_ == AckRule::kReadAhead) return DrainData(line);
  while (!Empty())
    if (!Await(line)) return false;
  return true;
}

// A head already marked by an early ack is released on the next try without reading.
bool TransferWindow::AwaitPerBlock(WindowLine& line) {
  for (int attempt = 0; attempt < kAckTries; ++attempt) {
    TransferSlot& head = slots_[head_];
    if (head.acknowledged) {
      Release();
      return true;
    }
    Ack ack = line.Receive();
    switch (ack.kind) {
      case Ack::Kind::kRefused:
        return false;
      case Ack::Kind::kNone:
      case Ack::Kind::kNegative:
        // No reply or a negative one resends the head only.
        line.Send(head);
        break;
      case Ack::Kind::kPositive:
        if (ack.key == head.key) {
          Release();
          return true;
        }
        // Early: mark the first later block that carries this key.
        for (size_t i = 1; i < count_; ++i) {
          TransferSlot& slot = slots_[(head_ + i) % slots_.size()];
          if (slot.key == ack.key && !slot.acknowledged) {
            slot.acknowledged = true;
            break;
          }
        }
        break;
      case Ack::Kind::kForeign:
        break;
    }
    // Reached by every ack that did not release the head, foreign ones included, and each of these
    // uses up one of the kAckTries.
    line.Missing(head, ack);
  }
  line.Failed();
  return false;
}

bool TransferWindow::Covers(uint32_t ackKey, uint32_t blockKey) const {
  if (rule_ == AckRule::kCumulativeSequence)
    return ((ackKey - blockKey) & kSequenceMask) < kSequenceHalf;
  return blockKey <= ackKey;
}

bool TransferWindow::ReleaseUpTo(uint32_t key) {
  bool any = false;
  // Stops at the first uncovered head, so a slot behind it is never released out of order.
  while (!Empty() && Covers(key, slots_[head_].key)) {
    Release();
    any = true;
  }
  return any;
}

bool TransferWindow::AwaitCumulative(WindowLine& line) {
  const bool goBackN = rule_ == AckRule::kCumulativePosition;
  for (int attempt = 0; attempt < kAckTries; ++attempt) {
    const TransferSlot& head = slots_[head_];
    Ack ack = line.Receive();
    if (ack.kind == Ack::Kind::kRefused) return false;
    // A positive ack that covers nothing still costs a try.
    if (ack.kind == Ack::Kind::kPositive && ReleaseUpTo(ack.key)) return true;
    if (ack.kind == Ack::Kind::kNone || ack.kind == Ack::Kind::kNegative) {
      if (goBackN) {
        line.Missing(head, ack);
        // Recover keeps going until the whole ring is released, not just the head.
        return Recover(line);
      }
      // Every outstanding block goes again, oldest first.
      for (size_t i = 0; i < count_; ++i) line.Send(At(i));
    }
    line.Missing(head, ack);
  }
  line.Failed();
  return false;
}

bool TransferWindow::Recover(WindowLine& line) {
  while (!Empty()) {
    bool released = false;
    for (int attempt = 0; attempt < kResendAttempts && !released; ++attempt) {
      // BeforeResend can ask for several copies; at least one is always sent.
      int times = std::max(1, line.BeforeResend(attempt));
      for (int i = 0; i < times; ++i) line.Send(slots_[head_]);
      // Read acknowledgements until one releases the head or none comes; a
      // unit that only chatters cannot hold the wait for ever.
      for (int reads = 0; reads < kAckTries; ++reads) {
        Ack ack = line.Receive();
        if (ack.kind == Ack::Kind::kNone) break;
        if (ack.kind == Ack::Kind::kRefused) return false;
        if (ack.kind == Ack::Kind::kPositive && ReleaseUpTo(ack.key)) {
          released = true;
          break;
        }
      }
    }
    // After kResendAttempts rounds without releasing the head, the transfer fails.
    if (!released) {
      line.Failed();
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Read-ahead

void TransferWindow::Request(WindowLine& line, uint32_t key, uint32_t address) {
  // A request slot starts empty; its key is what the reply is matched on.
  TransferSlot& slot = slots_[tail_];
  slot.key = key;
  slot.address = address;
  slot.length = 0;
  slot.acknowledged = false;
  line.Send(slot);
  tail_ = (tail_ + 1) % slots_.size();
  ++count_;
}

TransferWindow::DataWait TransferWindow::Gather(WindowLine& line) {
  for (;;) {
    if (HeadReady()) return DataWait::kReady;
    Ack ack = line.Receive();
    // Silence ends the gather as failed; negative and foreign acks are read past.
    if (ack.kind == Ack::Kind::kNone) return DataWait::kFailed;
    if (ack.kind == Ack::Kind::kRefused) return DataWait::kRefused;
    if (ack.kind != Ack::Kind::kPositive) continue;
    // The reply is matched by key; a repeated reply for a filled slot and a reply matching no slot
    // are both dropped.
    for (size_t i = 0; i < count_; ++i) {
      TransferSlot& slot = slots_[(head_ + i) % slots_.size()];
      if (slot.key != ack.key) continue;
      if (!slot.acknowledged) {
        slot.length = std::min(ack.length, kWindowBlockMax);
        if (slot.length > 0 && ack.data) std::memcpy(slot.data.data(), ack.data, slot.length);
        slot.acknowledged = true;
      }
      break;
    }
  }
}

TransferWindow::DataWait TransferWindow::AwaitData(WindowLine& line, int tries) {
  for (int attempt = 0;; ++attempt) {
    DataWait got = Gather(line);
    if (got != DataWait::kFailed) return got;
    if (attempt + 1 >= tries || Empty()) break;
    // Each retry reports the miss and resends the head request.
    line.Missing(Head(), Ack{});
    line.Send(Head());
  }
  line.Failed();
  return DataWait::kFailed;
}

uint32_t TransferWindow::Take(uint8_t* out, uint32_t max) {
  if (!HeadReady()) return 0;
  TransferSlot& slot = slots_[head_];
  const uint32_t n = std::min(max, slot.length);
  if (out && n) std::memcpy(out, slot.data.data(), n);
  slot.length -= n;
  // A partial take shifts the rest down and advances the key by n: 128 bytes taken 50 at a time
  // leave 78 with the key 50 higher.
  if (slot.length == 0) {
    Release();
  } else {
    std::memmove(slot.data.data(), slot.data.data() + n, slot.length);
    slot.key += n;
  }
  return n;
}

bool TransferWindow::DrainData(WindowLine& line) {
  while (!Empty()) {
    if (Gather(line) != DataWait::kReady) return false;
    // The data is read and thrown away so the ring can empty.
    Take(nullptr, kWindowBlockMax);
  }
  return true;
}

bool SendChunks(TransferWindow& ring, WindowLine& line, const uint8_t* data, size_t length) {
  // Keys and addresses are byte offsets: 300 bytes go as 128, 128 and 44 at 0, 128 and 256; a
  // length of 0 sends nothing and only drains.
  for (size_t offset = 0; offset < length; offset += kChunkMax) {
    uint32_t n = uint32_t(std::min<size_t>(kChunkMax, length - offset));
    if (!ring.Send(line, uint32_t(offset), uint32_t(offset), data + offset, n)) return false;
  }
  return ring.Drain(line);
}

}  // namespace fw
