#pragma once

// Whole-process HTTP benchmarks that measure this build's node beside baseline node programs
// in the same run: the nodes, each in a folder of its own with a copy of the same ledger.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node_process.h"
#include "system_support.h"

namespace veltra::bench {

struct TBenchNode {
  std::string Name;
  std::filesystem::path Folder;
  uint16_t Http = 0;
  std::unique_ptr<test::TNodeProcess> Process;
};

// Starts this build's node ("this build") and one node for each baseline program named as
// name=path among argv[first..argc), each in Dir/node-<n> with a copy of Ledger/data,
// synchronising from the stand-in root at RootPort. Arguments without "=" are skipped.
inline std::vector<TBenchNode> StartNodesBeside(const std::filesystem::path& Dir, const std::filesystem::path& Ledger,
                                                uint16_t RootPort, int argc, char** argv, int first) {
  std::vector<TBenchNode> nodes;
  nodes.push_back({"this build", Dir / "node-0", 0, nullptr});
  for (int a = first; a < argc; ++a) {
    const std::string arg = argv[a];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) continue;
    TBenchNode node{arg.substr(0, eq), Dir / ("node-" + std::to_string(nodes.size())), 0, nullptr};
    std::filesystem::create_directories(node.Folder);
    std::filesystem::copy_file(arg.substr(eq + 1), node.Folder / "veltra-node");
    nodes.push_back(std::move(node));
  }
  for (TBenchNode& node : nodes) {
    std::filesystem::create_directories(node.Folder);
    std::filesystem::copy(Ledger / "data", node.Folder / "data", std::filesystem::copy_options::recursive);
    node.Http = test::FreeLoopbackPort();
    test::WriteFile(node.Folder / "settings.ini", test::NodeSettings("", test::Loopback(RootPort), node.Http));
    node.Process = std::make_unique<test::TNodeProcess>(node.Folder);
  }
  return nodes;
}

}  // namespace veltra::bench
