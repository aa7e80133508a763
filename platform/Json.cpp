#include "platform/Json.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "platform/FileIO.h"
#include "platform/SafeFile.h"

namespace platform::json {

namespace {

using nlohmann::json;

// Deeper documents are refused: the conversion below recurses.
constexpr int kMaxDepth = 512;

std::string base64(const Data& data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    const unsigned n = data[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const unsigned n = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Value> fromJson(const json& j, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (j.type()) {
    case json::value_t::null: return Value();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get_ref<const std::string&>());
    case json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& item : j) {
        auto v = fromJson(item, depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case json::value_t::object: {
      Dictionary d;
      for (const auto& [key, item] : j.items()) {
        auto v = fromJson(item, depth + 1);
        if (!v) return std::nullopt;
        d[key] = std::move(*v);
      }
      return Value(std::move(d));
    }
    default: return std::nullopt;  // binary values and discarded parses
  }
}

json toJson(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return v.asBool();
    case Value::Type::Integer: return v.asInt();
    case Value::Type::Real: return v.asReal();
    case Value::Type::String: return v.asString();
    case Value::Type::Data: return base64(v.asData());
    case Value::Type::Date: return v.asDate()->secondsSince1970;
    case Value::Type::Array: {
      json a = json::array();
      for (const auto& item : v.asArray()) a.push_back(toJson(item));
      return a;
    }
    case Value::Type::Dictionary: {
      json o = json::object();
      for (const auto& [key, item] : v.asDictionary()) o[key] = toJson(item);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
  try {
    // Depth is checked while parsing so that a deeply nested document is refused before it is built.
    bool tooDeep = false;
    json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth > kMaxDepth)
        tooDeep = true;
      return !tooDeep;
    };
    json j = json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
    if (tooDeep || j.is_discarded()) return std::nullopt;
    return fromJson(j, 0);
  } catch (...) {
    return std::nullopt;
  }
}

std::string serialize(const Value& v, bool pretty) {
  try {
    // Invalid UTF-8 in a string is written as U+FFFD rather than failing the whole document.
    return toJson(v).dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return "";
  }
}

std::optional<Value> readFile(const std::string& path) {
  auto text = fileio::readFile(path, safefile::kJsonMaxBytes);
  if (!text) return std::nullopt;
  return parse(*text);
}

bool writeFile(const std::string& path, const Value& v, bool pretty) {
  const std::string text = serialize(v, pretty);
  if (text.empty()) return false;
  return fileio::atomicWrite(path, text);
}

}  // namespace platform::json
