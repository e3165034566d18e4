#pragma once
// The event record: a map from text keys to JSON values, possibly absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace json {

struct Value;
using Map = std::map<std::string, Value, std::less<>>;  // ascending byte order of the keys
using List = std::vector<Value>;
struct Null {
  bool operator==(const Null&) const = default;
};

struct Value {
  std::variant<Null, bool, std::int64_t, double, std::string, List, Map> data;

  Value() = default;
  Value(Null) {}
  Value(bool b) : data(b) {}
  Value(std::int64_t i) : data(i) {}
  Value(int i) : data(std::int64_t{i}) {}
  Value(double d) : data(d) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(List l) : data(std::move(l)) {}
  Value(Map m) : data(std::move(m)) {}

  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  // Takes nested lists and maps apart level by level: destroying a deeply nested value
  // needs no deep recursion.
  ~Value();

  bool operator==(const Value&) const = default;
};

// nullopt: the record is absent (standard input held the literal null); it is sent as null.
using Event = std::optional<Map>;

}  // namespace json
