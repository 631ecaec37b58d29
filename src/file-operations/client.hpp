#pragma once
// File clients and the registry that turns a job's `src` into one.
//
// A client performs file operations below one root. Beyond its name it offers
// capabilities, one small interface per operation, declared by the job
// packages (list::Def, del::Def, ...); a job asks its client for the one it
// needs with dynamic_cast and answers UnsupportedFeature when it is missing.

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file-operations/source.hpp"
#include "norvane-rpc/job.hpp"
#include "utils/error.hpp"

namespace norvane::files {

class Client {
 public:
  virtual ~Client() = default;
  // The server type this client answers to.
  virtual std::string ClientName() const = 0;
  // The client's fields as they may be logged (secrets left out).
  virtual Result<bj::object> LogFields() const { return bj::object{}; }
};
using ClientPtr = std::shared_ptr<Client>;

// Builds a fresh client for one job run.
class ClientBuilder : public virtual Client {
 public:
  virtual Result<ClientPtr> Init(rpc::Context& ctx, const ClientSourcer& src) const = 0;
};
using ClientBuilderPtr = std::shared_ptr<const ClientBuilder>;

// Optional: further server types a builder answers to.
class ClientAliases {
 public:
  virtual ~ClientAliases() = default;
  virtual std::vector<std::string> ClientNames() const = 0;
};

// Something a client may be unable to do: a file job on a client.
class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string ClientName() const = 0;
  virtual std::string JobName() const = 0;
};

// A client that may refuse to have its traffic charged.
class Chargable {
 public:
  virtual ~Chargable() = default;
  virtual bool ChargeBandwidth() const = 0;
};

class FileJob;
using FileJobPtr = std::shared_ptr<const FileJob>;

class FileClients {
 public:
  FileClients() = default;
  explicit FileClients(std::vector<ClientBuilderPtr> builders, ClientPtr bound = nullptr)
      : client_types(std::move(builders)), client(std::move(bound)) {}

  std::vector<ClientBuilderPtr> client_types;  // not serialised
  ClientPtr client;                            // a bound client; the agent never sets one

  // A registry with these builders and the same bound client.
  FileClients Init(std::vector<ClientBuilderPtr> builders) const;
  bool Has(std::string_view server_type) const;
  bool Contains(const Client& c) const;
  std::vector<std::shared_ptr<const Client>> Clients() const;
  // The first builder named server_type (or, failing that, aliased to it).
  Result<ClientBuilderPtr> GetClientDef(std::string_view server_type) const;
  Result<ClientBuilderPtr> ParseClientDef(const ClientSourcer& s) const;
  // The bound client, or a new one from the builder the source names.
  Result<ClientPtr> CreateClient(rpc::Context& ctx, const ClientSourcer& s) const;
  std::vector<rpc::JobDefPtr> SetClientsOnJobs(const std::vector<FileJobPtr>& jobs) const;
  // The bound client's name ("" without one).
  std::string ClientName() const;

  // {"client": ...} with the bound client's log fields; {} without one.
  bj::object ToJSON() const;
};

// A file job: a job definition that is bound to a registry before use.
class FileJob : public virtual rpc::JobDef {
 public:
  virtual FileJobPtr SetClients(const FileClients& clients) const = 0;
};

// Binds every job to the registry, in order, and appends the definitions
// that need no client.
std::vector<rpc::JobDefPtr> InitWithFileClients(const FileClients& clients, std::vector<rpc::JobDefPtr> no_client,
                                                const std::vector<FileJobPtr>& jobs);

}  // namespace norvane::files
