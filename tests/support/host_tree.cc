// Real host trees for end-to-end tests; see host_tree.h.
#include "host_tree.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace hosttree {

// Copies a host directory tree, drops names that collide once letter case is ignored, and reads
// trees back into a map.
void CopyTree(const std::string &from, const std::string &to) {
  fs::copy(from, to, fs::copy_options::recursive);
  std::set<std::string> seen;
  std::vector<fs::path> twins;
  for (const auto &e : fs::recursive_directory_iterator(to)) {
    std::string folded = e.path().string();
    for (char &c : folded) c = static_cast<char>(std::tolower(c));
    // The first spelling met stays; a.h found after A.h folds to a seen path.
    if (!seen.insert(folded).second) twins.push_back(e.path());
  }
  // Removal waits until the walk is over, so the iterator does not lose its footing. A path
  // already gone with its parent is no error.
  for (const auto &t : twins) fs::remove_all(t);
}

std::map<std::string, std::string> Files(const std::string &root) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // Relative keys let trees at different places compare equal.
    files[fs::relative(e.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

}  // namespace hosttree
