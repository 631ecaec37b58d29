#pragma once
// JSON on Boost.JSON with the writer the service expects: object keys in
// insertion order, numbers in the service's own form (integral floats without
// exponent or point, other floats in shortest round-trip form, exponent only
// below 1e-6 or from 1e21 on, as "1e-07" / "1e+21"), and strings escaped the
// same way (<, >, & and U+2028/U+2029 as \u escapes unless told otherwise).

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace norvane::utils::json {

namespace bj = boost::json;

struct WriteOptions {
  // Escape <, > and & (as the service's HTTP answers do); log lines do not.
  bool escape_html = true;
};

void AppendString(std::string& out, std::string_view s, WriteOptions opt = {});
void AppendDouble(std::string& out, double v);
void AppendValue(std::string& out, const bj::value& v, WriteOptions opt = {});

std::string Serialize(const bj::value& v, WriteOptions opt = {});

// Parses a JSON text; the error text names the position.
Result<bj::value> Parse(std::string_view text);

// The name of a JSON value's kind as messages use it: "string", "number",
// "object", "array", "bool", "null".
std::string_view KindName(const bj::value& v);

// Deep merge: for each key of src, two objects under the same key merge
// recursively; otherwise src's value replaces dst's.
void MergeInto(bj::object& dst, const bj::object& src);

}  // namespace norvane::utils::json
