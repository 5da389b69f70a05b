// XXH64 with seed 0, one-shot and streaming. The digest is the published
// algorithm's: the digest of empty input is 17241709254077376921.
//
// Xxh64Stream is a value owned by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

uint64_t Xxh64(const void* data, size_t size);
inline uint64_t Xxh64(std::string_view bytes) { return Xxh64(bytes.data(), bytes.size()); }

class Xxh64Stream {
 public:
  Xxh64Stream();
  ~Xxh64Stream();
  Xxh64Stream(const Xxh64Stream&) = delete;
  Xxh64Stream& operator=(const Xxh64Stream&) = delete;

  void Update(const void* data, size_t size);
  uint64_t Digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
