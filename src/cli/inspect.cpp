// kestrune inspect NAME...
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cli/flags.h"
#include "store/store.h"
#include "sys/fd.h"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

Json pairs(const std::vector<std::pair<std::string, std::string>>& list, bool asObject) {
  Json out = asObject ? Json::object() : Json::array();
  for (const auto& [key, value] : list) {
    if (asObject)
      out[key] = value;
    else
      out.push_back(std::string(key).append("=").append(value));
  }
  return out;
}

Json describe(const store::ImageInfo& info) {
  Json image = {{"name", info.Name}, {"source", info.Source}, {"createdAt", info.CreatedAt}};
  if (!info.ManifestDigest.empty()) image["manifestDigest"] = info.ManifestDigest;
  if (const auto& c = info.Config)
    image["config"] = {{"architecture", c->Architecture},
                       {"os", c->OS},
                       {"Env", pairs(c->Env, false)},
                       {"WorkingDir", c->WorkingDir},
                       {"Entrypoint", c->Entrypoint},
                       {"Cmd", c->Cmd},
                       {"User", c->User},
                       {"Labels", pairs(c->Labels, true)}};
  Json layers = Json::array();
  for (const store::LayerInfo& l : info.Layers) layers.push_back({{"digest", l.Digest}, {"size", l.Size}});
  image["layers"] = std::move(layers);
  image["bytes"] = {{"alone", info.BytesAlone}, {"shared", info.BytesShared}};
  return image;
}

}  // namespace

// One JSON array of the images found, in the order given; a name that fails
// gets its error line instead, and the status says whether any failed.
int inspectCmd(const Args& args) {
  FlagSet flags;
  if (auto parsed = flags.Parse(args); !parsed) return fail(parsed.error());
  if (flags.Args().empty()) return fail(sys::Error("inspect needs at least one image name"));
  auto stores = store::DefaultStores();
  if (!stores) return fail(stores.error());
  int status = 0;
  Json images = Json::array();
  for (const std::string& name : flags.Args()) {
    auto info = stores->Holding(name).Inspect(name);
    if (!info) {
      status = fail(info.error());
      continue;
    }
    images.push_back(describe(*info));
  }
  // Everything but ASCII escaped: the texts are the image maker's, and no
  // byte of theirs reaches the terminal unquoted.
  sys::WriteAll(STDOUT_FILENO, images.dump(2, ' ', true, Json::error_handler_t::replace) + "\n");
  return status;
}

}  // namespace cli
