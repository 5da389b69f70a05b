/*
 * Wraps the xxHash library's XXH64 with seed 0: a one-shot call, and a stream whose library state
 * lives behind State, made with the stream and freed with it.
 */
#include "platform/xxhash64.h"

#include <xxhash.h>

namespace platform {

struct Xxh64Stream::State {
  XXH64_state_t* xxh = XXH64_createState();
  ~State() { XXH64_freeState(xxh); }
};

uint64_t Xxh64(const void* data, size_t size) { return XXH64(data, size, 0); }

Xxh64Stream::Xxh64Stream() : state_(std::make_unique<State>()) { XXH64_reset(state_->xxh, 0); }
Xxh64Stream::~Xxh64Stream() = default;

void Xxh64Stream::Update(const void* data, size_t size) { XXH64_update(state_->xxh, data, size); }

uint64_t Xxh64Stream::Digest() const { return XXH64_digest(state_->xxh); }

}  // namespace platform
