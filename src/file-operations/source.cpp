/*
 * Gives typed access to the raw src object. The single-field accessors each decode the whole
 * object again and keep nothing, so they follow later changes to src.
 */
#include "file-operations/source.hpp"

namespace norvane::files {

Result<files::Source> ClientSource::ToSource() const { return utils::MapToStruct<files::Source>(bj::value(src)); }

std::string ClientSource::ServerType() const {
  auto s = ToSource();
  return s ? s->server_type : std::string();
}
std::string ClientSource::ServerName() const {
  auto s = ToSource();
  return s ? s->name : std::string();
}
std::string ClientSource::Root() const {
  auto s = ToSource();
  return s ? s->root : std::string();
}
std::int64_t ClientSource::RemoteServerID() const {
  auto s = ToSource();
  // A result of 0 can mean a failed decode as well as a stored 0; call ToSource to tell them
  // apart.
  return s ? s->remote_server_id : 0;
}
std::int64_t ClientSource::SiteID() const {
  auto s = ToSource();
  return s ? s->site_id : 0;
}
bool ClientSource::ChargeBandwidth() const {
  auto s = ToSource();
  return s ? s->charge_bandwidth : false;
}

}  // namespace norvane::files
