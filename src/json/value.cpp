// The compact storage of every kind of value (inline and heap texts, list and map blocks) in one
// file, on purpose: copying, moving and freeing share the block helpers, and a map's sorted
// members are kept sorted by the same code that builds them.

#include "json/value.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "json/arena.h"
#include "json/walk.h"

namespace quillo::json {

namespace detail {

// The length sits in front of the bytes in the same block, so a single pointer is enough to find
// the text again. A 20-byte text takes 28 bytes, and no terminating zero is stored.
char* newText(std::string_view text) {
  const std::uint64_t size = text.size();
  auto* block = static_cast<char*>(allocate(sizeof size + text.size()));
  std::memcpy(block, &size, sizeof size);
  if (!text.empty()) std::memcpy(block + sizeof size, text.data(), text.size());
  return block;
}

std::string_view heapText(const char* block) {
  std::uint64_t size = 0;
  std::memcpy(&size, block, sizeof size);
  return {block + sizeof size, static_cast<std::size_t>(size)};
}

// The size handed back is worked out from the stored length, so it matches what newText asked for
// as long as that length is left untouched.
void deleteText(char* block) { release(block, sizeof(std::uint64_t) + heapText(block).size()); }

}  // namespace detail

namespace {

template <class T>
detail::Block<T>* newBlock(std::size_t capacity) {
  // Size and capacity are kept in 32 bits; a larger request is refused here because the cast below
  // would cut it short.
  if (capacity > UINT32_MAX) throw std::bad_alloc();
  auto* block = static_cast<detail::Block<T>*>(detail::allocate(sizeof(detail::Block<T>) + capacity * sizeof(T)));
  block->size = 0;
  block->capacity = static_cast<std::uint32_t>(capacity);
  return block;
}

// A block holding copies of `items`, or none when there are none.
template <class T, class Items>
detail::Block<T>* copiedBlock(const Items& items) {
  if (items.size() == 0) return nullptr;
  detail::Block<T>* block = newBlock<T>(items.size());
  for (const T& item : items) {
    new (block->items() + block->size) T(item);
    // The size grows after each copy is built, so it counts constructed elements and doubles as
    // the index of the next free slot.
    ++block->size;
  }
  return block;
}

// The pointer lives in a plain byte array, so it is copied in and out with memcpy instead of being
// read through a cast.
char* pointerIn(const unsigned char* raw) {
  char* pointer = nullptr;
  std::memcpy(&pointer, raw, sizeof pointer);
  return pointer;
}

void storePointer(unsigned char* raw, const char* pointer) { std::memcpy(raw, &pointer, sizeof pointer); }

// Frees a block from newBlock, if any; its elements hold nothing any more.
template <class T>
void deleteBlock(detail::Block<T>* block) {
  // The size is computed from the capacity, not from the number of elements, because that is what
  // newBlock allocated.
  if (block != nullptr) detail::release(block, sizeof(detail::Block<T>) + block->capacity * sizeof(T));
}

}  // namespace

// Called when the walk leaves the list: the elements have been emptied by then, and just the block
// remains to be freed.
void TakeApart::endList(List& list) { list.releaseBlockOnly(); }
void TakeApart::endMap(Map& map) { map.releaseBlockOnly(); }

// ---- Key

void Key::setHeap(std::string_view text) { storePointer(raw_, detail::newText(text)); }

// For an inline key the length is the tag byte without its lowest bit: 10 and 11 both mean 5
// bytes. The text starts one byte in when the tag comes first, else at the start. The view then
// points into the key itself, so it does not outlive a move or release of the key.
std::string_view Key::view() const {
  if (isInline()) {
    return {reinterpret_cast<const char*>(raw_) + (kTagByte == 0 ? 1 : 0), static_cast<std::size_t>(raw_[kTagByte] >> 1)};
  }
  return detail::heapText(pointerIn(raw_));
}

void Key::release() {
  if (!isInline()) detail::deleteText(pointerIn(raw_));
  setEmpty();
}

Key& Key::operator=(const Key& other) {
  // The copy is complete before this key is touched, so a failed allocation leaves the old name in
  // place.
  if (this != &other) *this = Key(other);
  return *this;
}

// ---- List

List::List(std::initializer_list<Value> values) : block_(copiedBlock<Value>(values)) {}

// Nested lists and maps are copied in depth through Value's copy constructor, so the call depth
// grows with the nesting.
List::List(const List& other) : block_(copiedBlock<Value>(other)) {}

List& List::operator=(const List& other) {
  if (this != &other) *this = List(other);
  return *this;
}

List& List::operator=(List&& other) noexcept {
  if (this != &other) {
    // The old elements stay alive in `old` until the end of this scope. `other` may be a list
    // nested in one of them, and its block has to be taken over before they are freed.
    List old(std::move(*this));
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

List::~List() {
  if (block_ == nullptr) return;
  TakeApart visitor;
  // The walk empties the elements and ends in endList, which frees the block and clears block_.
  Walker<Value, TakeApart>(visitor).walk(*this);
}

// No element destructor runs here, so whatever an element still owned would be lost; the elements
// must be emptied or moved out first.
void List::releaseBlockOnly() {
  deleteBlock(block_);
  block_ = nullptr;
}

void List::reserve(std::size_t capacity) {
  // Capacity never shrinks: a request no larger than the present one changes nothing. Otherwise
  // the elements move to a new block, and pointers into the old one become invalid.
  if (capacity <= (block_ ? block_->capacity : 0)) return;
  BlockType* grown = newBlock<Value>(capacity);
  if (block_ != nullptr) {
    // Moved-from values hold nothing, so the old block goes without destroying them.
    for (Value& value : *this) new (grown->items() + grown->size++) Value(std::move(value));
    deleteBlock(block_);
  }
  block_ = grown;
}

// The value is taken by value, so a copy of one of this list's own elements is complete before the
// block is replaced.
void List::push_back(Value value) {
  const std::size_t n = size();
  // Capacity goes 4, 8, 16 and so on, so that a long series of appends moves each element a small
  // number of times on average.
  if (block_ == nullptr || n == block_->capacity) reserve(std::max<std::size_t>(4, n * 2));
  new (block_->items() + n) Value(std::move(value));
  ++block_->size;
}

// Moves `count` values out of the caller's array, which stays the caller's to free. The block is
// made to measure, so a later push_back has to grow it.
List List::adopt(Value* first, std::size_t count) {
  List list;
  if (count == 0) return list;
  list.block_ = newBlock<Value>(count);
  Value* items = list.block_->items();
  for (std::size_t i = 0; i < count; ++i) new (items + i) Value(std::move(first[i]));
  list.block_->size = static_cast<std::uint32_t>(count);
  return list;
}

bool operator==(const List& a, const List& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---- Map

Map::Map(std::initializer_list<std::pair<std::string_view, Value>> members) {
  // A name listed twice keeps its first value, since emplace leaves an existing member alone;
  // adopt does the opposite.
  for (const auto& [key, value] : members) emplace(key, value);
}

// The source is already sorted and free of duplicates, so copying in order keeps both rules
// without a search.
Map::Map(const Map& other) : block_(copiedBlock<Member>(other)) {}

Map& Map::operator=(const Map& other) {
  if (this != &other) *this = Map(other);
  return *this;
}

Map& Map::operator=(Map&& other) noexcept {
  if (this != &other) {
    // As with lists, `other` may be nested in a member of this map, so the old members are freed
    // after its block has been taken over.
    Map old(std::move(*this));
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

Map::~Map() {
  if (block_ == nullptr) return;
  TakeApart visitor;
  Walker<Value, TakeApart>(visitor).walk(*this);
}

void Map::releaseBlockOnly() {
  deleteBlock(block_);
  block_ = nullptr;
}

// Gives the first member whose name is not below `key`, or end(). That is also the place where a
// missing name must be inserted to keep the order; callers compare the name to tell the two cases
// apart.
Member* Map::lowerBound(std::string_view key) {
  return std::lower_bound(begin(), end(), key, [](const Member& member, std::string_view k) { return member.first.view() < k; });
}

// Casting const away is harmless because the search changes nothing; both versions share one
// implementation.
const Member* Map::find(std::string_view key) const { return const_cast<Map*>(this)->find(key); }

Member* Map::find(std::string_view key) {
  Member* at = lowerBound(key);
  return at != end() && at->first == key ? at : nullptr;
}

Value& Map::at(std::string_view key) {
  Member* member = find(key);
  if (member == nullptr) throw std::out_of_range("json::Map::at: no such key");
  return member->second;
}

const Value& Map::at(std::string_view key) const { return const_cast<Map*>(this)->at(key); }

// `position` must come from lowerBound for the same key, with no change to the map in between, or
// the order breaks. It is turned into an index at once because growing replaces the block it
// points into.
Member* Map::insertAt(Member* position, std::string_view key, Value value) {
  const std::size_t index = static_cast<std::size_t>(position - begin());
  const std::size_t n = size();
  if (block_ == nullptr || n == block_->capacity) {
    BlockType* grown = newBlock<Member>(std::max<std::size_t>(4, n * 2));
    Member* items = begin();
    // Members from `index` on land one slot higher, which leaves the gap for the new one. With
    // index 1 and 4 members, 0 stays at 0 and 1, 2, 3 go to 2, 3, 4.
    for (std::size_t i = 0; i < n; ++i) new (grown->items() + (i < index ? i : i + 1)) Member(std::move(items[i]));
    deleteBlock(block_);  // its members were moved out and hold nothing
    grown->size = static_cast<std::uint32_t>(n);
    block_ = grown;
    new (block_->items() + index) Member{Key(key), std::move(value)};
  } else if (index == n) {
    new (block_->items() + n) Member{Key(key), std::move(value)};
  } else {
    Member* items = block_->items();
    // Slot n is raw memory, so the last member is constructed there; the slots below hold live
    // members and are assigned to. Going from the top down, each member is moved on before its
    // slot is overwritten.
    new (items + n) Member(std::move(items[n - 1]));
    for (std::size_t i = n - 1; i > index; --i) items[i] = std::move(items[i - 1]);
    items[index].first = Key(key);
    items[index].second = std::move(value);
  }
  ++block_->size;
  return block_->items() + index;
}

// The flag is true for a new member and false when an existing value was replaced. The pointer
// holds until the map next changes its layout.
std::pair<Member*, bool> Map::insert_or_assign(std::string_view key, Value value) {
  Member* at = lowerBound(key);
  if (at != end() && at->first == key) {
    at->second = std::move(value);
    return {at, false};
  }
  return {insertAt(at, key, std::move(value)), true};
}

std::pair<Member*, bool> Map::emplace(std::string_view key, Value value) {
  Member* at = lowerBound(key);
  // The existing member wins and the value passed in is dropped.
  if (at != end() && at->first == key) return {at, false};
  return {insertAt(at, key, std::move(value)), true};
}

// Builds a map from members in arrival order: sort their positions, count the distinct names, then
// move the survivors into a block of exactly that size. Members dropped as duplicates stay in the
// caller's array for the caller to release.
Map Map::adopt(Member* first, std::size_t count) {
  Map map;
  if (count == 0) return map;
  // The members are put in order through their positions, so that each moves once.
  std::uint32_t small[16];
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small;
  if (count > std::size(small)) {
    large.resize(count);
    order = large.data();
  }
  // Positions start in arrival order, and each sort below leaves equal names in that order. The
  // rule that the later value wins depends on it.
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  const auto less = [first](std::uint32_t a, std::uint32_t b) { return first[a].first < first[b].first; };
  // Names of up to 7 bytes, the common case, are each made once into a number that sorts as
  // they do: their bytes, zero-padded, then their length.
  bool shortNames = count <= std::size(small);
  std::uint64_t words[std::size(small)];
  // The first name longer than 7 bytes ends the loop and clears shortNames, so the partly filled
  // words go unused.
  for (std::size_t i = 0; shortNames && i < count; ++i) {
    const std::string_view name = first[i].first.view();
    shortNames = name.size() <= 7;
    std::uint64_t word = 0;
    // "ab" becomes 0x6162000000000002. The length in the lowest byte keeps "a" apart from "a"
    // followed by a zero byte, which pad to the same seven bytes, and puts the shorter one first.
    for (std::size_t k = 0; k < 7; ++k) word = word << 8 | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
    words[i] = word << 8 | name.size();
  }
  if (shortNames) {
    for (std::size_t i = 1; i < count; ++i) {
      const std::uint32_t moving = order[i];
      std::size_t j = i;
      // The strict comparison stops at an equal name, so duplicates do not pass each other.
      for (; j > 0 && words[moving] < words[order[j - 1]]; --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else if (count <= std::size(small)) {
    // Insertion sort: stable, and no work for members that arrive in order.
    for (std::size_t i = 1; i < count; ++i) {
      const std::uint32_t moving = order[i];
      std::size_t j = i;
      for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order, order + count, less);
  }
  // Compares neighbours in sorted order, where equal names stand side by side; i + 1 must be below
  // count.
  const auto sameKey = [&](std::size_t i) {
    return shortNames ? words[order[i]] == words[order[i + 1]] : first[order[i]].first == first[order[i + 1]].first;
  };
  // Each equal neighbour pair costs one slot. Names b, a, b give the order 1, 0, 2 and one such
  // pair, so two members are kept: a from position 1 and b from position 2.
  std::size_t kept = count;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (sameKey(i)) --kept;
  }
  map.block_ = newBlock<Member>(kept);
  Member* items = map.block_->items();
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count && sameKey(i)) continue;  // a later value wins
    // A member is moved out after its comparison with the next one, so sameKey does not read a
    // name that is already gone.
    new (items + n++) Member(std::move(first[order[i]]));
  }
  map.block_->size = static_cast<std::uint32_t>(n);
  return map;
}

bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  // Both maps are sorted by name, so walking them in step is enough and the order of insertion
  // plays no part.
  for (const Member *i = a.begin(), *j = b.begin(); i != a.end(); ++i, ++j) {
    if (!(i->first == j->first) || !(i->second == j->second)) return false;
  }
  return true;
}

// ---- Value

Value::Value(bool b) {
  raw_[0] = b ? 1 : 0;
  setTag(Tag::Bool);
}

Value::Value(std::int64_t i) {
  std::memcpy(raw_, &i, sizeof i);
  setTag(Tag::Int);
}

Value::Value(double d) {
  std::memcpy(raw_, &d, sizeof d);
  setTag(Tag::Double);
}

Value::Value(std::string_view text) {
  // An empty text is stored as SmallText and so stays distinct from Null. Byte 14 holds the
  // length, so kInlineText must not exceed 14 or the text would run into it.
  if (text.size() <= kInlineText) {
    if (!text.empty()) std::memcpy(raw_, text.data(), text.size());
    raw_[14] = static_cast<unsigned char>(text.size());
    setTag(Tag::SmallText);
  } else {
    storePointer(raw_, detail::newText(text));
    setTag(Tag::HeapText);
  }
}

Value::Value(List list) {
  // The list object is built inside raw_, which must therefore be large enough and aligned for it;
  // the value now owns its block.
  new (raw_) List(std::move(list));
  setTag(Tag::List);
}

Value::Value(Map map) {
  new (raw_) Map(std::move(map));
  setTag(Tag::Map);
}

Value::Value(const Value& other) {
  switch (other.tag()) {
    case Tag::HeapText:
      storePointer(raw_, detail::newText(other.asString()));
      setTag(Tag::HeapText);
      break;
    case Tag::List:
      new (raw_) List(other.asList());
      setTag(Tag::List);
      break;
    case Tag::Map:
      new (raw_) Map(other.asMap());
      setTag(Tag::Map);
      break;
    default:
      // The remaining kinds own no block, so their bytes, tag included, are the whole value.
      copyBytes(other);
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value: take it out before this value is cleared.
    Value taken(std::move(other));
    reset();
    copyBytes(taken);
    // This value now owns whatever block the bytes point to; without the Null tag the destructor
    // of `taken` would free it as well.
    taken.setTag(Tag::Null);
  }
  return *this;
}

// The tag is not checked: the caller must know that the value is an Int, or it gets the bytes of
// another kind read as a number.
std::int64_t Value::asInt() const {
  std::int64_t i = 0;
  std::memcpy(&i, raw_, sizeof i);
  return i;
}

double Value::asDouble() const {
  double d = 0;
  std::memcpy(&d, raw_, sizeof d);
  return d;
}

std::string_view Value::asString() const {
  // A short text is viewed inside the value itself, so the view ends when the value is moved,
  // changed or destroyed.
  if (tag() == Tag::SmallText) return {reinterpret_cast<const char*>(raw_), raw_[14]};
  return detail::heapText(pointerIn(raw_));
}

// The tag must already be List. The launder is needed because the object was created by placement
// new in a byte array.
List& Value::asList() { return *std::launder(reinterpret_cast<List*>(raw_)); }

Map& Value::asMap() { return *std::launder(reinterpret_cast<Map*>(raw_)); }

// Not for lists or maps: setting the tag to Null would lose their block. Those go through reset.
void Value::releaseScalar() {
  if (tag() == Tag::HeapText) detail::deleteText(pointerIn(raw_));
  setTag(Tag::Null);
}

void Value::reset() {
  switch (tag()) {
    case Tag::HeapText:
      releaseScalar();
      return;
    case Tag::List:
    case Tag::Map: {
      TakeApart visitor;
      walkMutable(*this, visitor);
      // The walk has already freed the outer block and cleared its pointer, so overwriting the tag
      // leaves nothing to destroy.
      setTag(Tag::Null);
      return;
    }
    default:
      setTag(Tag::Null);
  }
}

bool operator==(const Value& a, const Value& b) {
  const Kind kind = a.kind();
  // An Int 1 and a Double 1.0 differ here, before their numbers are looked at. Doubles follow the
  // usual rules: NaN is unequal to itself, and -0 equals 0.
  if (kind != b.kind()) return false;
  switch (kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.asBool() == b.asBool();
    case Kind::Int: return a.asInt() == b.asInt();
    case Kind::Double: return a.asDouble() == b.asDouble();
    case Kind::String: return a.asString() == b.asString();
    case Kind::List: return a.asList() == b.asList();
    case Kind::Map: return a.asMap() == b.asMap();
  }
  return false;
}

}  // namespace quillo::json
