#include "base/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace parlox::json {
namespace {

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const size_t len = text::utf8_sequence_length(s);
    if (len == 0) {  // not UTF-8: keep the document valid
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    const auto c = static_cast<unsigned char>(s[0]);
    if (len > 1) {
      out.append(s.substr(0, len));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    s.remove_prefix(len);
  }
  out += '"';
}

// Shortest text that reads back as the same double: plain digits within 1e-6..1e21,
// exponent form outside, as JSON writers conventionally do.
void write_double(std::string& out, double d, bool& representable) {
  if (!std::isfinite(d)) {  // JSON has no such numbers
    representable = false;
    out += "null";
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(d);
  const auto format = (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) ? std::chars_format::scientific
                                                                                  : std::chars_format::fixed;
  const auto result = std::to_chars(buf, buf + sizeof buf, d, format);
  out.append(buf, result.ptr);
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const bj::value& v, Style style, int depth, bool& representable) {
  const bool indented = style == Style::indented;
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += std::to_string(v.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case bj::kind::double_: write_double(out, v.get_double(), representable); break;
    case bj::kind::string: write_string(out, v.get_string()); break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        if (indented) newline(out, depth + 1);
        write_value(out, a[i], style, depth + 1, representable);
      }
      if (indented && !a.empty()) newline(out, depth);
      out += ']';
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& entry : o) {
        if (!first) out += ',';
        first = false;
        if (indented) newline(out, depth + 1);
        write_string(out, entry.key());
        out += indented ? ": " : ":";
        write_value(out, entry.value(), style, depth + 1, representable);
      }
      if (indented && !o.empty()) newline(out, depth);
      out += '}';
      break;
    }
  }
}

std::string_view kind_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

Error syntax_error(const boost::system::error_code& ec) { return Error("json: " + ec.message()); }

}  // namespace

std::string write(const bj::value& value, Style style) {
  std::string out;
  bool representable = true;
  write_value(out, value, style, 0, representable);
  return out;
}

Result<std::string> write_checked(const bj::value& value, Style style) {
  std::string out;
  bool representable = true;
  write_value(out, value, style, 0, representable);
  if (!representable) return fail_with("json: unsupported value: a number that is not finite");
  return out;
}

Error type_error(const bj::value& got, std::string_view want, std::string_view where) {
  return Error("json: cannot decode " + std::string(kind_name(got)) + " into " + quote(where) + " (want " +
               std::string(want) + ")");
}

Result<bj::value> parse(std::string_view text) {
  boost::system::error_code ec;
  bj::value value = bj::parse(text, ec);
  if (ec) return fail_with(syntax_error(ec));
  return value;
}

Result<bj::value> parse_first(std::string_view text) {
  bj::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return fail_with(syntax_error(ec));
  return parser.release();
}

}  // namespace parlox::json
