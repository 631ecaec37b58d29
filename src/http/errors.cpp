/*
 * Builds the HTTP client's error values and answers questions about them. A failed operation
 * becomes a NetError whose failure kind is derived from a system code or given by the caller, and
 * MakeURLError can wrap an error with the method and the redacted URL. The Is functions search
 * through such wrapping, so added context does not hide the cause.
 */
#include "http/errors.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "utils/context.hpp"

namespace norvane::http {

namespace {

class URLError final : public utils::ErrorObject {
 public:
  URLError(std::string method, std::string url, utils::Error inner)
      : method_(std::move(method)), url_(std::move(url)), inner_(std::move(inner)) {}
  std::string Message() const override { return fmt::format("{} \"{}\": {}", method_, url_, inner_.Message()); }
  std::string Kind() const override { return "url.Error"; }
  utils::Error Unwrap() const override { return inner_; }

 private:
  std::string method_, url_;
  utils::Error inner_;
};

// Yields no certificate or host name kind: those enter through the MakeNetError overload that
// takes a NetFailure.
NetFailure Classify(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (ec == ae::connection_refused) return NetFailure::kConnectionRefused;
  if (ec == ae::timed_out) return NetFailure::kTimeout;
  if (ec == ae::host_not_found || ec == ae::host_not_found_try_again || ec == ae::no_data)
    return NetFailure::kHostNotFound;
  // asio reports a cancelled operation, such as one whose socket was closed, as operation_aborted,
  // so it counts as closed and not as a time-out.
  if (ec == ae::eof || ec == ae::connection_reset || ec == ae::broken_pipe || ec == ae::operation_aborted ||
      ec == ae::bad_descriptor)
    return NetFailure::kClosed;
  return NetFailure::kOther;
}

bool HasFailure(const utils::Error& err, NetFailure f) {
  // Walk the chain by hand: several NetErrors may be nested.
  std::vector<utils::Error> todo{err};
  while (!todo.empty()) {
    utils::Error e = todo.back();
    todo.pop_back();
    if (!e) continue;
    // A NetError of another kind does not end the search; the errors it wraps are examined next.
    if (auto* ne = e.Get<NetError>(); ne && ne->Failure() == f) return true;
    auto many = e.UnwrapAll();
    if (!many.empty()) {
      todo.insert(todo.end(), many.begin(), many.end());
    } else {
      // At the end of a chain this pushes an empty error, which is skipped when popped, so the
      // loop ends.
      todo.push_back(e.Unwrap());
    }
  }
  return false;
}

}  // namespace

std::string NetError::Message() const {
  std::string out = op_;
  if (!network_.empty()) out += " " + network_;
  if (!address_.empty()) out += " " + address_;
  out += ": ";
  out += detail_;
  return out;
}

utils::Error MakeNetError(std::string op, std::string network, std::string address, boost::system::error_code ec) {
  // System texts start with a capital ("Connection refused"); the rest of
  // the message is lower case, as error texts are.
  std::string text = ec.message();
  // Lowers the first letter only when no second capital follows: "Connection refused" becomes
  // "connection refused", but a text starting with "SSL" keeps its acronym.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] + 32);
  // Codes from other categories, such as asio's own end-of-file code, get no "connect: " prefix.
  if (op == "dial" && ec.category() == boost::system::system_category()) text = "connect: " + text;
  return utils::MakeError<NetError>(std::move(op), std::move(network), std::move(address), Classify(ec),
                                    std::move(text));
}

utils::Error MakeNetError(std::string op, std::string network, std::string address, NetFailure failure,
                          std::string detail) {
  return utils::MakeError<NetError>(std::move(op), std::move(network), std::move(address), failure,
                                    std::move(detail));
}

std::string RedactURL(std::string_view url) {
  // Plain text work, no parser: the text may be anything a caller built,
  // and nothing after a '?' or '#', or before an '@' of the authority, may
  // survive whatever its shape.
  std::string_view rest = url.substr(0, url.find('#'));
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string out;
  std::size_t auth = 0;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) auth = sep + 3;
  else if (rest.starts_with("//")) auth = 2;
  std::size_t auth_end = auth ? rest.find('/', auth) : 0;
  if (auth_end == std::string_view::npos) auth_end = rest.size();
  // The last '@' of the authority ends the userinfo, so a password that itself holds an '@' is
  // replaced whole. An '@' in the path lies past auth_end and is left alone.
  std::size_t at = auth ? rest.substr(0, auth_end).rfind('@') : std::string_view::npos;
  if (auth && at != std::string_view::npos && at >= auth) {
    out.append(rest.substr(0, auth)).append("xxxxx").append(rest.substr(at));
  } else {
    out.append(rest);
  }
  if (!query.empty()) out.append("?REDACTED");
  return out;
}

utils::Error MakeURLError(std::string_view method, std::string_view url, utils::Error inner) {
  // Go spells the method in title case ("Get", "Post").
  std::string m(method);
  for (std::size_t i = 1; i < m.size(); ++i)
    if (m[i] >= 'A' && m[i] <= 'Z') m[i] = static_cast<char>(m[i] + 32);
  return utils::MakeError<URLError>(std::move(m), RedactURL(url), std::move(inner));
}

const utils::Error& ErrAddressRefused() {
  // Built once, on first use, so callers share one error to compare against.
  static const utils::Error e = utils::Error::New("refused by the address check");
  return e;
}

bool IsTimeout(const utils::Error& err) {
  return err.Is(utils::DeadlineExceeded()) || HasFailure(err, NetFailure::kTimeout);
}
bool IsConnectionRefused(const utils::Error& err) { return HasFailure(err, NetFailure::kConnectionRefused); }
bool IsHostNotFound(const utils::Error& err) { return HasFailure(err, NetFailure::kHostNotFound); }
bool IsTLSCertificateError(const utils::Error& err) { return HasFailure(err, NetFailure::kTLSCertificate); }
bool IsTLSHostnameError(const utils::Error& err) { return HasFailure(err, NetFailure::kTLSHostname); }

}  // namespace norvane::http
