/*
 * Turns URL templates into a transfer response once the endpoints are known: the deferred closure
 * keeps the templates and renders them with whatever endpoints it is called with.
 */
#include "file-operations/transfers/types.hpp"

#include <fmt/format.h>

namespace norvane::files::transfers {

// Scans once, left to right, copying literal text and replacing the two exact placeholders. Any
// other "{{", even "{{ .Public.String }}" with spaces, fails with its byte offset: "ab{{x" reports
// offset 2.
Result<std::string> RenderURLTemplate(std::string_view tpl, const rpc::Endpoints& e, std::string_view name) {
  static constexpr std::string_view kPublic = "{{.Public.String}}";
  static constexpr std::string_view kInternal = "{{.Internal.String}}";
  std::string out;
  out.reserve(tpl.size() + 64);
  std::size_t i = 0;
  while (i < tpl.size()) {
    auto open = tpl.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(tpl.substr(i));
      break;
    }
    out.append(tpl.substr(i, open - i));
    std::string_view rest = tpl.substr(open);
    if (rest.starts_with(kPublic)) {
      out += e.Public().String();
      // Resumes after the placeholder in the template, so a "{{" inside the inserted endpoint text
      // is never expanded.
      i = open + kPublic.size();
    } else if (rest.starts_with(kInternal)) {
      out += e.Internal().String();
      i = open + kInternal.size();
    } else {
      return utils::Fail(fmt::format("template: {}: unexpected action at offset {}", name, open));
    }
  }
  return out;
}

DeferredTransfer DeferredFromTemplates(std::string internal_tpl, std::string public_tpl, std::string id,
                                       bool public_host_header) {
  return DeferredTransfer([internal_tpl = std::move(internal_tpl), public_tpl = std::move(public_tpl),
                           id = std::move(id), public_host_header](const rpc::Endpoints& e)
                              -> Result<TransferResponse> {
    TransferResponse r;
    auto in = RenderURLTemplate(internal_tpl, e, "internal");
    if (!in) return utils::Fail(in.error());
    r.internal = {std::move(*in), e.Internal().HostHeader()};
    // An empty public template is no error: public_url stays default-constructed, and
    // public_host_header has no effect.
    if (!public_tpl.empty()) {
      auto pub = RenderURLTemplate(public_tpl, e, "public");
      if (!pub) return utils::Fail(pub.error());
      r.public_url.url = std::move(*pub);
      if (public_host_header) r.public_url.headers = e.Public().HostHeader();
    }
    // Copied, not moved: the captures are const, so another call yields the same id.
    r.id = id;
    return r;
  });
}

}  // namespace norvane::files::transfers
