/*
 * Finds the builder for a source's server type and has it make the client, unless a bound client
 * is set, which then takes precedence. CreateClient goes through ParseClientDef to GetClientDef
 * and runs the builder found, while InitWithFileClients hands the registry to the file jobs.
 */
#include "file-operations/client.hpp"

#include <fmt/format.h>

namespace norvane::files {

FileClients FileClients::Init(std::vector<ClientBuilderPtr> builders) const {
  return FileClients(std::move(builders), client);
}

// Compares primary names only, so a type that GetClientDef resolves through an alias can still
// give false here.
bool FileClients::Has(std::string_view server_type) const {
  for (const auto& b : client_types)
    if (b->ClientName() == server_type) return true;
  return false;
}

bool FileClients::Contains(const Client& c) const { return Has(c.ClientName()); }

std::vector<std::shared_ptr<const Client>> FileClients::Clients() const {
  return std::vector<std::shared_ptr<const Client>>(client_types.begin(), client_types.end());
}

Result<ClientBuilderPtr> FileClients::GetClientDef(std::string_view server_type) const {
  if (client_types.empty()) return utils::Fail("no set clients");
  for (const auto& b : client_types)
    if (b->ClientName() == server_type) return b;
  // Aliases get a second pass so that a primary name wins whatever the order: if the first builder
  // has alias "x" and the second is named "x", the second is returned.
  for (const auto& b : client_types) {
    const auto* aliases = dynamic_cast<const ClientAliases*>(b.get());
    if (!aliases) continue;
    for (const auto& n : aliases->ClientNames())
      if (n == server_type) return b;
  }
  return utils::Fail(fmt::format("unknown server_type: {}", server_type));
}

Result<ClientBuilderPtr> FileClients::ParseClientDef(const ClientSourcer& s) const {
  return GetClientDef(s.ServerType());
}

Result<ClientPtr> FileClients::CreateClient(rpc::Context& ctx, const ClientSourcer& s) const {
  // Every call shares the bound client, and the source is not looked at.
  if (client) return client;
  auto def = ParseClientDef(s);
  if (!def) return utils::Fail(def.error());
  return (*def)->Init(ctx, s);
}

std::vector<rpc::JobDefPtr> FileClients::SetClientsOnJobs(const std::vector<FileJobPtr>& jobs) const {
  return InitWithFileClients(*this, {}, jobs);
}

std::string FileClients::ClientName() const { return client ? client->ClientName() : std::string(); }

bj::object FileClients::ToJSON() const {
  bj::object o;
  if (client) {
    // If the log fields cannot be produced, the client shows as an empty object instead of failing
    // the whole output.
    auto f = client->LogFields();
    o["client"] = f ? bj::value(std::move(*f)) : bj::value(bj::object{});
  }
  return o;
}

std::vector<rpc::JobDefPtr> InitWithFileClients(const FileClients& clients, std::vector<rpc::JobDefPtr> no_client,
                                                const std::vector<FileJobPtr>& jobs) {
  std::vector<rpc::JobDefPtr> out;
  out.reserve(jobs.size() + no_client.size());
  for (const auto& j : jobs) out.push_back(j->SetClients(clients));
  for (auto& d : no_client) out.push_back(std::move(d));
  return out;
}

}  // namespace norvane::files
