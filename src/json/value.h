#pragma once
// The event record: a map from text keys to JSON values, possibly absent.
//
// Values are compact, since a large event is held whole while it is encoded: a value is 16
// bytes (texts up to 14 bytes stand inside it), a map member 24 (keys up to 7 bytes stand
// inside it), and a list or map is one allocation holding its elements side by side, the
// members of a map sorted by key.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillo::json {

class Value;
struct Member;
struct TakeApart;

struct Null {
  bool operator==(const Null&) const = default;
};

enum class Kind : std::uint8_t { Null, Bool, Int, Double, String, List, Map };

namespace detail {

// A text on the heap: its length, then its bytes.
char* newText(std::string_view text);
std::string_view heapText(const char* block);
void deleteText(char* block);

// The shared part of List and Map: one allocation holding a count, a capacity and the items.
template <class T>
struct Block {
  std::uint32_t size;
  std::uint32_t capacity;
  T* items() { return reinterpret_cast<T*>(this + 1); }
};

}  // namespace detail

// A map key: up to 7 bytes stand inside it, longer ones on the heap. Reads as a string_view.
class Key {
 public:
  Key() { setEmpty(); }
  Key(std::string_view text) {
    if (text.size() <= 7) {
      setInline(text);
    } else {
      setHeap(text);
    }
  }
  Key(const std::string& text) : Key(std::string_view(text)) {}
  Key(const char* text) : Key(std::string_view(text)) {}
  Key(const Key& other) : Key(other.view()) {}
  Key(Key&& other) noexcept {
    copyBytes(other);
    other.setEmpty();
  }
  Key& operator=(const Key& other);
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      if (!isInline()) release();
      copyBytes(other);
      other.setEmpty();
    }
    return *this;
  }
  ~Key() {
    if (!isInline()) release();
  }

  std::string_view view() const;
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }

  friend bool operator==(const Key& a, const Key& b) {
    if (a.isInline() && b.isInline()) return a.inlineBits() == b.inlineBits();  // zero-padded
    return a.view() == b.view();
  }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Key& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) { return a.view() == b; }
  // Byte order. Two inline keys, the common case when a map is sorted, compare without
  // unpacking: their zero-padded bytes as one big-endian number, then their lengths.
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) {
    if (a.isInline() && b.isInline()) {
      const std::uint64_t x = a.inlineOrder();
      const std::uint64_t y = b.inlineOrder();
      if (x != y) return x <=> y;
      return a.raw_[kTagByte] <=> b.raw_[kTagByte];
    }
    return a.view() <=> b.view();
  }

  // Frees the heap text, if any, and leaves the key empty.
  void release();

 private:
  // A heap text's pointer is aligned, so the low bit of its lowest byte is 0; an inline key
  // has that bit set and its length in the other bits of that byte.
  static constexpr int kTagByte = std::endian::native == std::endian::little ? 0 : 7;
  bool isInline() const { return (raw_[kTagByte] & 1) != 0; }
  std::uint64_t inlineBits() const {
    std::uint64_t bits;
    std::memcpy(&bits, raw_, sizeof bits);
    return bits;
  }
  // The text bytes of an inline key, the first one most significant.
  std::uint64_t inlineOrder() const {
    if constexpr (std::endian::native == std::endian::little) {
      return __builtin_bswap64(inlineBits()) & 0x00FFFFFFFFFFFFFFu;
    } else {
      return inlineBits() >> 8;
    }
  }
  // Inline, as the moves below: a key is made and moved for every member read.
  void setInline(std::string_view text) {
    setEmpty();
    raw_[kTagByte] = static_cast<unsigned char>(text.size() << 1 | 1);
    unsigned char* const bytes = raw_ + (kTagByte == 0 ? 1 : 0);
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<unsigned char>(text[i]);
  }
  void setHeap(std::string_view text);
  // The empty inline key: all bytes zero but the tag, which holds length 0 and the inline bit.
  // Inline, with copyBytes: keys are moved several times on their way into a map.
  void setEmpty() {
    std::memset(raw_, 0, sizeof raw_);
    raw_[kTagByte] = 1;
  }
  void copyBytes(const Key& other) { std::memcpy(raw_, other.raw_, sizeof raw_); }

  alignas(8) unsigned char raw_[8];
};

// A list of values, in their order.
class List {
 public:
  List() = default;
  List(std::initializer_list<Value> values);
  List(const List& other);
  List(List&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  List& operator=(const List& other);
  List& operator=(List&& other) noexcept;
  ~List();

  std::size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  Value* begin();
  Value* end();
  const Value* begin() const { return const_cast<List*>(this)->begin(); }
  const Value* end() const { return const_cast<List*>(this)->end(); }
  Value& operator[](std::size_t i);
  const Value& operator[](std::size_t i) const { return const_cast<List&>(*this)[i]; }
  Value& front() { return (*this)[0]; }
  Value& back() { return (*this)[size() - 1]; }

  void reserve(std::size_t capacity);
  void push_back(Value value);

  // A list made of the values [first, first + count), moved out of their places.
  static List adopt(Value* first, std::size_t count);

  friend bool operator==(const List& a, const List& b);

 private:
  friend class Value;
  friend struct TakeApart;
  using BlockType = detail::Block<Value>;
  // Frees the block without destroying the elements (they have been taken apart already).
  void releaseBlockOnly();

  BlockType* block_ = nullptr;
};

// A map from keys to values, its members in ascending byte order of the keys, each key once.
class Map {
 public:
  using iterator = Member*;
  using const_iterator = const Member*;

  Map() = default;
  // A key given twice keeps its first value.
  Map(std::initializer_list<std::pair<std::string_view, Value>> members);
  Map(const Map& other);
  Map(Map&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Map& operator=(const Map& other);
  Map& operator=(Map&& other) noexcept;
  ~Map();

  std::size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  Member* begin();
  Member* end();
  const Member* begin() const { return const_cast<Map*>(this)->begin(); }
  const Member* end() const { return const_cast<Map*>(this)->end(); }

  const Member* find(std::string_view key) const;
  Member* find(std::string_view key);
  std::size_t count(std::string_view key) const { return find(key) != nullptr ? 1 : 0; }
  // The value under `key`; throws std::out_of_range when there is none.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // Sets the value under `key`, replacing an earlier one; true when the key is new.
  std::pair<Member*, bool> insert_or_assign(std::string_view key, Value value);
  // Adds the member unless the key is there already; true when it was added.
  std::pair<Member*, bool> emplace(std::string_view key, Value value);

  // A map made of the members [first, first + count) in the order they were read, moved out
  // of their places: sorted by key, and of a key given more than once the last value kept.
  static Map adopt(Member* first, std::size_t count);

  friend bool operator==(const Map& a, const Map& b);

 private:
  friend class Value;
  friend struct TakeApart;
  using BlockType = detail::Block<Member>;
  // The first member whose key is not less than `key`.
  Member* lowerBound(std::string_view key);
  Member* insertAt(Member* position, std::string_view key, Value value);
  void releaseBlockOnly();

  BlockType* block_ = nullptr;
};

// One JSON value: null, a boolean, a 64-bit integer, a 64-bit float, a text, a list or a map.
class Value {
 public:
  Value() { setTag(Tag::Null); }
  Value(Null) : Value() {}
  Value(bool b);
  Value(std::int64_t i);
  Value(int i) : Value(std::int64_t{i}) {}
  Value(double d);
  Value(std::string_view text);
  Value(const std::string& text) : Value(std::string_view(text)) {}
  Value(const char* text) : Value(std::string_view(text)) {}
  Value(List list);
  Value(Map map);

  Value(const Value& other);
  Value(Value&& other) noexcept {
    copyBytes(other);
    other.setTag(Tag::Null);
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // Takes nested lists and maps apart with a stack of its own: destroying a deeply nested
  // value needs no deep recursion.
  ~Value() {
    if (tag() >= Tag::HeapText) reset();
  }

  Kind kind() const {
    constexpr Kind kKinds[] = {Kind::Null,   Kind::Bool,   Kind::Int,  Kind::Double,
                               Kind::String, Kind::String, Kind::List, Kind::Map};
    return kKinds[raw_[15]];
  }
  bool isNull() const { return tag() == Tag::Null; }
  // Each of these requires the value to be of that kind.
  bool asBool() const { return raw_[0] != 0; }
  std::int64_t asInt() const;
  double asDouble() const;
  std::string_view asString() const;
  const List& asList() const { return const_cast<Value*>(this)->asList(); }
  List& asList();
  const Map& asMap() const { return const_cast<Value*>(this)->asMap(); }
  Map& asMap();

  // Makes the value null, freeing what it held.
  void reset();

  // Deep equality; doubles compare as numbers (0 equals -0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class List;
  friend class Map;
  friend struct TakeApart;
  enum class Tag : std::uint8_t { Null, Bool, Int, Double, SmallText, HeapText, List, Map };
  static constexpr std::size_t kInlineText = 14;

  Tag tag() const { return static_cast<Tag>(raw_[15]); }
  void setTag(Tag tag) { raw_[15] = static_cast<unsigned char>(tag); }
  // A list or map is its block's pointer, so every kind moves as its bytes; the caller makes
  // `other` null (which frees nothing) once they are copied.
  void copyBytes(const Value& other) { std::memcpy(raw_, other.raw_, sizeof raw_); }
  // Frees a heap text; a list or map is handled by reset().
  void releaseScalar();

  alignas(8) unsigned char raw_[16];
};

struct Member {
  Key first;
  Value second;
};

// A walk visitor (json/walk.h) that frees each part of a value as the walk meets it: a text
// when it is visited, a list's or map's block after its elements. What the walk has passed
// is left null or empty, so a value taken apart only in part is still whole.
struct TakeApart {
  bool scalar(Value& value) {
    value.releaseScalar();
    return true;
  }
  void beginList(List&) {}
  void element(std::size_t) {}
  void endList(List& list);
  void beginMap(Map&) {}
  void member(Key& key, std::size_t) { key.release(); }
  void endMap(Map& map);
};

inline Value* List::begin() { return block_ ? block_->items() : nullptr; }
inline Value* List::end() { return begin() + size(); }
inline Value& List::operator[](std::size_t i) { return begin()[i]; }
inline Member* Map::begin() { return block_ ? block_->items() : nullptr; }
inline Member* Map::end() { return begin() + size(); }

// nullopt: the record is absent (standard input held the literal null); it is sent as null.
using Event = std::optional<Map>;

}  // namespace quillo::json
