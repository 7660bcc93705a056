#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hm::uiserver {

// One stored file: its key ("/" separators, leading "/") and its
// Brotli-compressed bytes.
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;
};

// FNV-1a, 64 bit. The packer lays out the slots with the same function, so
// it must never change without regenerating every table.
constexpr std::uint64_t assetKeyHash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Open-addressing slot layout for a set of keys: a power-of-two array, at
// most half full, holding entry index + 1 (0 = empty), linear probing.
inline std::vector<std::uint32_t> layoutAssetSlots(std::span<const std::string_view> keys) {
  std::size_t size = 1;
  while (size < keys.size() * 2) size <<= 1;
  std::vector<std::uint32_t> slots(size, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t s = assetKeyHash(keys[i]) & (size - 1);
    while (slots[s] != 0) s = (s + 1) & (size - 1);
    slots[s] = static_cast<std::uint32_t>(i + 1);
  }
  return slots;
}

// The read-only table of stored UI files. Generated tables are constant data
// in the executable: no work at start-up, lookups by exact key (byte for
// byte, case-sensitive).
class AssetTable {
 public:
  constexpr AssetTable(const AssetEntry* entries, std::size_t count, const std::uint32_t* slots,
                       std::size_t slotCount)
      : entries_(entries), count_(count), slots_(slots), slotCount_(slotCount) {}

  // nullptr when the key is not stored.
  constexpr const AssetEntry* find(std::string_view key) const {
    if (slotCount_ == 0) return nullptr;
    const std::size_t mask = slotCount_ - 1;
    for (std::size_t s = assetKeyHash(key) & mask, n = 0; n < slotCount_; s = (s + 1) & mask, ++n) {
      const std::uint32_t v = slots_[s];
      if (v == 0 || v > count_) return nullptr;
      if (entries_[v - 1].key == key) return &entries_[v - 1];
    }
    return nullptr;
  }

  constexpr std::span<const AssetEntry> entries() const { return {entries_, count_}; }

 private:
  const AssetEntry* entries_;
  std::size_t count_;
  const std::uint32_t* slots_;
  std::size_t slotCount_;
};

}  // namespace hm::uiserver
