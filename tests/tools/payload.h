// The datagram layout shared by mcast_send and stream_check.
//
// With a sequence number, a datagram of `size` bytes holds the number as 8
// bytes, most significant first, and every other byte is derived from that
// number and the byte's position, so a reader can rebuild the whole datagram
// from its first bytes and compare.
//
// In the transport-stream layout the datagram is cut into 188-byte packets,
// each starting with the sync byte 0x47, the null packet id 0x1FFF and a
// continuity counter; the sequence number then sits right after the first
// packet's 4-byte header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload {

constexpr size_t kTsPacket = 188;

inline size_t SeqOffset(bool ts) { return ts ? 4 : 0; }

inline uint8_t PatternByte(uint64_t seq, size_t i) {
  uint64_t x = seq * 0x9E3779B97F4A7C15ull + i * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x ^ (x >> 17));
}

// Fills buf[0, size) for datagram `seq`. Without with_seq the bytes depend on
// the position alone (seq 0), with no number written.
inline void Fill(uint8_t* buf, size_t size, uint64_t seq, bool with_seq, bool ts) {
  for (size_t i = 0; i < size; ++i) buf[i] = PatternByte(with_seq ? seq : 0, i);
  if (ts) {
    for (size_t p = 0; p * kTsPacket < size; ++p) {
      uint8_t* pkt = buf + p * kTsPacket;
      size_t left = size - p * kTsPacket;
      const uint8_t head[4] = {0x47, 0x1F, 0xFF, static_cast<uint8_t>(0x10 | ((seq * 8 + p) & 0x0F))};
      for (size_t k = 0; k < 4 && k < left; ++k) pkt[k] = head[k];
    }
  }
  if (with_seq) {
    size_t off = SeqOffset(ts);
    for (size_t k = 0; k < 8 && off + k < size; ++k) buf[off + k] = static_cast<uint8_t>(seq >> (56 - 8 * k));
  }
}

// The sequence number stored in a datagram (size must hold it).
inline uint64_t ReadSeq(const uint8_t* buf, bool ts) {
  size_t off = SeqOffset(ts);
  uint64_t seq = 0;
  for (size_t k = 0; k < 8; ++k) seq = (seq << 8) | buf[off + k];
  return seq;
}

}  // namespace payload
