// The floor of a recording as a whole process, for bench_whole_process: the probe created
// in-process from the class registry ($LUMPLG_REGISTRY), polled every 300 ms as the host's
// worker polls, each block read once, each value put into its channel's buffer, one write(2)
// per channel per tick into a file of its own, and at the end each file and the folder synced
// once, as a durable recording must.
// Usage: whole_process_floor FOLDER SECONDS
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "com/plugin_interfaces.h"
#include "platform/com_api.h"

namespace {

constexpr CLSID kProbe = {0x7E57B384, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
constexpr auto kTick = std::chrono::milliseconds(300);

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::int32_t ChannelCount(IExternalDataGenerator* probe) {
  std::int32_t count = 0;
  KACPlgChannelRecord* channels = nullptr;
  if (FAILED(probe->GetChannels(&count, &channels))) Die("GetChannels");
  CoTaskMemFree(channels);
  return count;
}

class Floor {
 public:
  Floor(const std::string& folder, std::int32_t channels) : m_buffers(channels) {
    for (std::int32_t c = 1; c <= channels; ++c) {
      const std::string path = folder + "/floor" + std::to_string(c);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) Die(path.c_str());
      m_files.push_back(fd);
    }
  }

  // One poll: true once the probe says that it delivered everything.
  bool Poll(IExternalDataGenerator* probe) {
    std::int32_t count = 0;
    KACPlgDataRecord* records = nullptr;
    boolean complete = 0;
    if (FAILED(probe->GetData(&count, &records, &complete))) Die("GetData");
    for (std::int32_t i = 0; i < count; ++i) {
      const auto slot = static_cast<std::uint32_t>(records[i].channelId - 1);
      if (slot < m_buffers.size()) m_buffers[slot].push_back(records[i].value);
    }
    CoTaskMemFree(records);
    for (std::size_t c = 0; c < m_buffers.size(); ++c) {
      const std::size_t bytes = m_buffers[c].size() * sizeof(double);
      if (write(m_files[c], m_buffers[c].data(), bytes) != static_cast<ssize_t>(bytes)) {
        Die("write");
      }
      m_buffers[c].clear();
    }
    return complete != 0;
  }

  void Save(const std::string& folder) {
    for (const int fd : m_files) {
      if (fsync(fd) != 0 || close(fd) != 0) Die("fsync");
    }
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) Die(folder.c_str());
    close(dir);
  }

 private:
  std::vector<std::vector<double>> m_buffers;
  std::vector<int> m_files;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: whole_process_floor FOLDER SECONDS\n");
    return 2;
  }
  const std::string folder = argv[1];
  const auto length = std::chrono::duration<double>(std::atof(argv[2]));
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) Die("CoInitializeEx");
  void* object = nullptr;
  if (FAILED(CoCreateInstance(kProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IExternalDataGenerator,
                              &object))) {
    Die("CoCreateInstance");
  }
  auto* probe = static_cast<IExternalDataGenerator*>(object);
  Floor floor(folder, ChannelCount(probe));
  probe->Start(tagKCIdtDateTime{});
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < length) {
    std::this_thread::sleep_for(kTick);
    floor.Poll(probe);
  }
  probe->Stop(tagKCIdtDateTime{});
  while (!floor.Poll(probe)) {
  }
  floor.Save(folder);
  probe->Release();
  CoUninitialize();
  return 0;
}
