/*
 * Writes the demo's bundle to disk: a JSON identity file and a certificate bundle that
 * core::packCertBundle builds from one DER CA certificate. Both go through writeFile, which
 * creates any missing parent directories, truncates an existing file and throws std::runtime_error
 * when the flush fails.
 */
#include "tools/demo-world/demo_bundle.h"

#include <fstream>
#include <stdexcept>

#include "core/cert_bundle.h"

namespace vandrel::demo {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void writeCertificateBundle(const fs::path& file, const std::string& caDer) {
  auto packed = core::packCertBundle({caDer});
  // A failed pack throws before anything is written, so no empty bundle file is left behind.
  if (!packed.ok()) throw std::runtime_error("cannot pack the demo service's certificate");
  writeFile(file, packed.value());
}

void writeDemoBundle(const fs::path& bundle, const std::string& caDer) {
  writeFile(bundle / "Contents/Info.json",
            R"({"CFBundleIdentifier":"com.vandrel.mac.offline",)"
            R"("CFBundleShortVersionString":"1.0.0","CFBundleVersion":"1"})");
  writeCertificateBundle(bundle / "Contents/Resources/icon.xcImage", caDer);
}

}  // namespace vandrel::demo
