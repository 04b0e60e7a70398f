// The JSON record codec.
//
// A record declares its members once, in order, with their JSON names:
//
//   struct Account {
//     std::string api, token;
//     bool host = false;
//     static constexpr auto json_members() {
//       return std::tuple{json::member("api", &Account::api), json::member("token", &Account::token),
//                         json::member("host", &Account::host, json::omit_empty)};
//     }
//   };
//
// and gets, from this one generic layer: encoding in declaration order (compact, or indented
// with two spaces), members marked `omit_empty` left out when empty (empty text, zero, false,
// empty list, absent optional, zero time, null raw value); decoding that ignores unknown
// members, leaves missing or null members as they were, and fails on a wrong type.
//
// Field types: std::string, bool, integers, double, Timestamp, std::vector<T>,
// std::optional<T>, nested records, and boost::json::value for raw JSON kept as it came.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/timestamp.hpp"

namespace parlox::json {

namespace bj = boost::json;

enum class Omit { never, when_empty };
inline constexpr Omit omit_empty = Omit::when_empty;

template <class Record, class Field>
struct Member {
  std::string_view name;
  Field Record::*field;
  Omit omit;
};

template <class Record, class Field>
constexpr Member<Record, Field> member(std::string_view name, Field Record::*field, Omit omit = Omit::never) {
  return {name, field, omit};
}

template <class T>
concept Record = requires { T::json_members(); };

enum class Style { compact, indented };

// ---- writing ---------------------------------------------------------------------------

// Serialises a JSON value: compact, or indented with two spaces and ": " between key and
// value. Numbers take their shortest exact form (0, 5, 12.3).
std::string write(const bj::value& value, Style style = Style::compact);
// The same, but a number JSON cannot hold (NaN, infinity) is an error instead of null.
Result<std::string> write_checked(const bj::value& value, Style style = Style::compact);

template <class T>
bj::value to_value(const T& v);

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::same_as<T, std::string>) return v.empty();
  else if constexpr (std::same_as<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::same_as<T, Timestamp>) return v.is_zero();
  else if constexpr (std::same_as<T, bj::value>) return v.is_null();
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;  // records are never empty
}

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
bj::value to_value(const T& v) {
  if constexpr (std::same_as<T, std::string>) return bj::value(bj::string(v));
  else if constexpr (std::same_as<T, bool>) return bj::value(v);
  else if constexpr (std::is_integral_v<T>) return bj::value(v);
  else if constexpr (std::is_floating_point_v<T>) return bj::value(static_cast<double>(v));
  else if constexpr (std::same_as<T, Timestamp>) return bj::value(bj::string(v.format()));
  else if constexpr (std::same_as<T, bj::value>) return v;
  else if constexpr (detail::is_optional<T>::value) return v ? to_value(*v) : bj::value(nullptr);
  else if constexpr (detail::is_vector<T>::value) {
    bj::array out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(to_value(item));
    return out;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    bj::object out;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                const auto& field = v.*(m.field);
                if (m.omit == Omit::when_empty && is_empty(field)) return;
                out.emplace(m.name, to_value(field));
              }(),
              ...);
        },
        T::json_members());
    return out;
  }
}

template <class T>
std::string encode(const T& v, Style style = Style::compact) {
  return write(to_value(v), style);
}

// ---- reading ---------------------------------------------------------------------------

// "cannot decode <kind> into <where> (want <type>)"
Error type_error(const bj::value& got, std::string_view want, std::string_view where);

template <class T>
Result<> from_value(const bj::value& in, T& out, std::string_view where = "value");

template <class T>
Result<> from_value(const bj::value& in, T& out, std::string_view where) {
  if (in.is_null()) return {};  // null leaves the field as it was
  if constexpr (std::same_as<T, std::string>) {
    if (!in.is_string()) return fail_with(type_error(in, "string", where));
    out.assign(in.get_string().data(), in.get_string().size());
  } else if constexpr (std::same_as<T, bool>) {
    if (!in.is_bool()) return fail_with(type_error(in, "boolean", where));
    out = in.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    bool fits = false;
    if (in.is_int64()) {
      const int64_t n = in.get_int64();
      fits = std::in_range<T>(n);
      if (fits) out = static_cast<T>(n);
    } else if (in.is_uint64()) {
      const uint64_t n = in.get_uint64();
      fits = std::in_range<T>(n);
      if (fits) out = static_cast<T>(n);
    } else if (in.is_double()) {
      // A whole number within int64's range only: converting any other double is undefined.
      const double d = in.get_double();
      constexpr double kTwoTo63 = 9223372036854775808.0;
      fits = d >= -kTwoTo63 && d < kTwoTo63 && d == static_cast<double>(static_cast<int64_t>(d)) &&
             std::in_range<T>(static_cast<int64_t>(d));
      if (fits) out = static_cast<T>(static_cast<int64_t>(d));
    }
    if (!fits) return fail_with(type_error(in, "integer", where));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!in.is_number()) return fail_with(type_error(in, "number", where));
    out = static_cast<T>(in.to_number<double>());
  } else if constexpr (std::same_as<T, Timestamp>) {
    if (!in.is_string()) return fail_with(type_error(in, "time", where));
    auto t = Timestamp::parse(in.get_string());
    if (!t) return fail_with("cannot decode " + quote(in.get_string()) + " into " + std::string(where) + " (want RFC 3339 time)");
    out = *t;
  } else if constexpr (std::same_as<T, bj::value>) {
    out = in;
  } else if constexpr (detail::is_optional<T>::value) {
    typename T::value_type inner{};
    if (auto r = from_value(in, inner, where); !r) return r;
    out = std::move(inner);
  } else if constexpr (detail::is_vector<T>::value) {
    if (!in.is_array()) return fail_with(type_error(in, "array", where));
    T items;
    items.reserve(in.get_array().size());
    for (const auto& element : in.get_array()) {
      typename T::value_type item{};
      if (auto r = from_value(element, item, where); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    if (!in.is_object()) return fail_with(type_error(in, "object", where));
    const auto& object = in.get_object();
    Result<> result;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                if (!result) return;
                const auto* found = object.if_contains(m.name);
                if (found) result = from_value(*found, out.*(m.field), m.name);
              }(),
              ...);
        },
        T::json_members());
    return result;
  }
  return {};
}

// Parses `text` as exactly one JSON value (white space around it allowed).
Result<bj::value> parse(std::string_view text);
// Parses the first JSON value of `text` and ignores whatever follows it.
Result<bj::value> parse_first(std::string_view text);

template <class T>
Result<> decode(std::string_view text, T& out) {
  auto value = parse(text);
  if (!value) return fail_with(value.error());
  return from_value(*value, out);
}

template <class T>
Result<> decode_first(std::string_view text, T& out) {
  auto value = parse_first(text);
  if (!value) return fail_with(value.error());
  return from_value(*value, out);
}

}  // namespace parlox::json
