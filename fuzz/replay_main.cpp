// The fuzz targets as a plain program where libFuzzer is not available: replays every
// file of the seed folders given, then feeds seeded random mutations of them for the given
// number of seconds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " SECONDS SEED_DIR...\n";
    return 2;
  }
  const auto seconds = std::stoi(argv[1]);
  std::vector<std::vector<std::uint8_t>> seeds;
  for (int i = 2; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream in(entry.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(seeds.back().data(), seeds.back().size());
    }
  }
  if (seeds.empty()) seeds.emplace_back();
  std::mt19937 rng(1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 1000; ++batch, ++runs) {
      auto input = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0:
            if (!input.empty()) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
            break;
          case 1:
            if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(rng() % input.size()));
            break;
          case 2: input.insert(input.begin() + static_cast<std::ptrdiff_t>(rng() % (input.size() + 1)),
                               static_cast<std::uint8_t>(rng())); break;
          case 3: input.resize(rng() % (input.size() + 1)); break;
        }
      }
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
  }
  std::cout << "replayed " << seeds.size() << " seeds and " << runs << " mutations\n";
  return 0;
}
