// Logins saved by the Docker client: its config file's "auths", and the
// credential helpers it names ("credHelpers", "credsStore").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "oci/auth.h"

namespace calvane::oci {

// The key under which the Docker client saves a login for registry (host
// or host:port): "https://index.docker.io/v1/" for Docker Hub, else registry.
std::string DockerConfigKey(std::string_view registry);

// $DOCKER_CONFIG/config.json when docker_config is not empty, else
// HOME/.docker/config.json.
Result<std::string> DockerConfigFile(std::string_view docker_config);

struct SavedLogin {
  Credentials credentials;  // see kIdentityTokenUser
  std::string source;       // where it came from, for messages: the file or the helper's name
};

// Runs "docker-credential-NAME get" with the key on standard input and
// returns its exit code and standard output.
using CredentialHelperRun =
    std::function<Result<std::pair<int, std::string>>(const std::string& program, std::string_view key)>;
// The real helpers, found on PATH; one that does not answer within a minute
// is stopped.
CredentialHelperRun SystemCredentialHelpers();

// The saved login for registry from the file at path: a helper named for
// the registry in credHelpers, else the credsStore helper, else the auths
// entry. None when the file is not there or holds nothing for registry.
// Errors are one line that names the file or helper, never a secret.
Result<std::optional<SavedLogin>> FindSavedLogin(const std::string& path, std::string_view registry,
                                                 const CredentialHelperRun& run);

}  // namespace calvane::oci
