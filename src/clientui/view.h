// Page data and templates. Templates are logic-less (mustache) and escape
// every value they print; this file turns the queue's state into the values
// they show, including what the template functions of the pages compute.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <kainjow/mustache.hpp>

#include "base/context.h"
#include "base/error.h"
#include "clientui/queue.h"

namespace calvane::clientui {

// The named templates: "index.html", "tasks", "settings", "results".
class Templates {
 public:
  Result<std::string> Render(const std::string& name, const kainjow::mustache::data& data) const;

 private:
  friend Result<Templates> LoadTemplates();
  std::map<std::string, std::string> sources_;
};

// Parses every embedded template once; a broken one fails the start.
Result<Templates> LoadTemplates();

// The index page's and the "tasks" fragment's data; call under the queue's lock.
kainjow::mustache::data PageData(Queue& q, bool has_credentials);

struct RepoRow {
  std::string name;
  std::string description;
};
struct TagPlatform {
  std::string platform;
  int64_t size = 0;
};
struct TagRow {
  std::string name;
  std::string updated;
  std::vector<TagPlatform> platforms;
};

struct ResultsRecord {
  std::string query;
  std::string filter;
  bool tags = false;
  bool failed = false;
  std::vector<RepoRow> repos;
  std::vector<TagRow> versions;
};
kainjow::mustache::data ResultsData(const ResultsRecord& r);

// Asks the catalog over the network's lanes in order; the first answer
// fills r and clears Failed. False when ctx ended (nothing is to be sent).
bool SearchCatalog(const Ctx& ctx, const Network& n, ResultsRecord& r);

}  // namespace calvane::clientui
