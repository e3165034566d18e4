#pragma once
// Walks a JSON value depth first, with a stack of its own: the depth of a value costs no
// native stack. The writer, the logger's printer and the destruction of values all walk
// through here.
//
// A Visitor offers, for V being Value or const Value (and L, M, K the List, Map and Key of
// the same constness):
//   bool scalar(V&)          null, boolean, number or text; false stops the walk
//   void beginList(L&)       before the first element
//   void element(std::size_t index)   before each element
//   void endList(L&)         after the last element
//   void beginMap(M&)
//   void member(K& key, std::size_t index)   before each member's value
//   void endMap(M&)
// walk returns false when the visitor stopped it.

#include <cstddef>
#include <type_traits>
#include <vector>

#include "json/value.h"

namespace quillo::json {

template <class V, class Visitor>
class Walker {
  static constexpr bool kConst = std::is_const_v<V>;
  using L = std::conditional_t<kConst, const List, List>;
  using M = std::conditional_t<kConst, const Map, Map>;

 public:
  explicit Walker(Visitor& visitor) : visitor_(visitor) {}

  bool walk(V& root) {
    if (!enter(root)) return false;
    return drain();
  }

  bool walk(M& root) {
    openMap(root);
    return drain();
  }

  bool walk(L& root) {
    openList(root);
    return drain();
  }

 private:
  struct Frame {
    L* list;  // the list being walked, or null for a map
    M* map;
    std::size_t index;
  };

  void openList(L& list) {
    visitor_.beginList(list);
    stack_.push_back({&list, nullptr, 0});
  }

  void openMap(M& map) {
    visitor_.beginMap(map);
    stack_.push_back({nullptr, &map, 0});
  }

  // A scalar is visited whole; a list or map is opened and remembered.
  bool enter(V& value) {
    switch (value.kind()) {
      case Kind::List:
        openList(value.asList());
        return true;
      case Kind::Map:
        openMap(value.asMap());
        return true;
      default:
        return visitor_.scalar(value);
    }
  }

  bool drain() {
    while (!stack_.empty()) {
      Frame& frame = stack_.back();  // not used after enter(), which may grow the stack
      if (frame.list != nullptr) {
        L& list = *frame.list;
        if (frame.index == list.size()) {
          stack_.pop_back();
          visitor_.endList(list);
          continue;
        }
        const std::size_t i = frame.index++;
        visitor_.element(i);
        if (!enter(list[i])) return false;
      } else {
        M& map = *frame.map;
        if (frame.index == map.size()) {
          stack_.pop_back();
          visitor_.endMap(map);
          continue;
        }
        const std::size_t i = frame.index++;
        auto& member = map.begin()[i];
        visitor_.member(member.first, i);
        if (!enter(member.second)) return false;
      }
    }
    return true;
  }

  Visitor& visitor_;
  std::vector<Frame> stack_;
};

template <class Visitor>
bool walk(const Value& root, Visitor& visitor) {
  return Walker<const Value, Visitor>(visitor).walk(root);
}
template <class Visitor>
bool walk(const Map& root, Visitor& visitor) {
  return Walker<const Value, Visitor>(visitor).walk(root);
}
template <class Visitor>
bool walkMutable(Value& root, Visitor& visitor) {
  return Walker<Value, Visitor>(visitor).walk(root);
}

}  // namespace quillo::json
