#include "json/value.h"

#include <utility>

namespace json {
namespace {

// Moves the non-empty lists and maps directly inside `value` to `out`; what stays behind
// holds only scalars and empty containers.
void detachChildren(Value& value, std::vector<Value>& out) {
  const auto detach = [&out](Value& child) {
    if (const List* list = std::get_if<List>(&child.data); list != nullptr && !list->empty()) {
      out.push_back(std::move(child));
    } else if (const Map* map = std::get_if<Map>(&child.data); map != nullptr && !map->empty()) {
      out.push_back(std::move(child));
    }
  };
  if (List* list = std::get_if<List>(&value.data)) {
    for (Value& child : *list) detach(child);
  } else if (Map* map = std::get_if<Map>(&value.data)) {
    for (auto& member : *map) detach(member.second);
  }
}

}  // namespace

Value::~Value() {
  if (!std::holds_alternative<List>(data) && !std::holds_alternative<Map>(data)) return;
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    detachChildren(next, pending);
    // `next` now holds only scalars and empty containers and goes without recursion.
  }
}

}  // namespace json
