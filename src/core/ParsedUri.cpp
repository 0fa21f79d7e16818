#include "ParsedUri.h"

#include <cstdlib>
#include <cstring>

namespace korvanel {

namespace {

// Each block in the buffer is preceded by its size, so that a reallocation
// knows how much to copy.
constexpr std::size_t headerSize = alignof(std::max_align_t);

std::size_t roundedUp(std::size_t size) {
    return (size + headerSize - 1) / headerSize * headerSize;
}

UriArena& arenaOf(UriMemoryManager* manager) {
    return *static_cast<UriArena*>(manager->userData);
}

} // namespace

UriArena::UriArena() {
    manager_.malloc = &UriArena::allocate;
    manager_.calloc = &UriArena::allocateZeroed;
    manager_.realloc = &UriArena::reallocate;
    manager_.reallocarray = &UriArena::reallocateArray;
    manager_.free = &UriArena::release;
    manager_.userData = this;
}

bool UriArena::owns(const void* block) const {
    const auto* byte = static_cast<const unsigned char*>(block);
    return byte >= bytes_ && byte < bytes_ + capacity;
}

void* UriArena::allocate(UriMemoryManager* manager, std::size_t size) {
    UriArena& arena = arenaOf(manager);
    const std::size_t needed = headerSize + roundedUp(size == 0 ? 1 : size);
    if (size > capacity || needed > capacity - arena.used_) {
        return std::malloc(size);
    }
    unsigned char* header = arena.bytes_ + arena.used_;
    std::memcpy(header, &size, sizeof size);
    arena.used_ += needed;
    return header + headerSize;
}

void* UriArena::allocateZeroed(UriMemoryManager* manager, std::size_t count, std::size_t size) {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
        return nullptr;
    }
    void* block = allocate(manager, count * size);
    if (block != nullptr) {
        std::memset(block, 0, count * size);
    }
    return block;
}

void* UriArena::reallocate(UriMemoryManager* manager, void* block, std::size_t size) {
    UriArena& arena = arenaOf(manager);
    if (block == nullptr) {
        return allocate(manager, size);
    }
    // As the C library's realloc does: size zero frees the block.
    if (size == 0) {
        release(manager, block);
        return nullptr;
    }
    if (!arena.owns(block)) {
        return std::realloc(block, size);
    }
    std::size_t oldSize = 0;
    std::memcpy(&oldSize, static_cast<unsigned char*>(block) - headerSize, sizeof oldSize);
    void* moved = allocate(manager, size);
    if (moved != nullptr) {
        std::memcpy(moved, block, oldSize < size ? oldSize : size);
    }
    return moved;
}

void* UriArena::reallocateArray(UriMemoryManager* manager, void* block, std::size_t count,
                                std::size_t size) {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
        return nullptr;
    }
    return reallocate(manager, block, count * size);
}

void UriArena::release(UriMemoryManager* manager, void* block) {
    if (block != nullptr && !arenaOf(manager).owns(block)) {
        std::free(block);
    }
}

} // namespace korvanel
