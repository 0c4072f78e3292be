// Zip files (archives and office packages of XML or binary parts) read with
// libzip from a random-access stream, without copying the stream. The one
// libzip reader of the plugins.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/limits.h"
#include "fsscan/iowrapper.h"

typedef struct zip zip_t;

namespace tvx {

class ZipPackage {
public:
    /// Opens the package on the wrapper's stream (level 3 or 4), which must
    /// outlive the package. Throws TvxError when it is not a readable zip.
    explicit ZipPackage(IOWrapper& w);
    ~ZipPackage();
    ZipPackage(const ZipPackage&) = delete;
    ZipPackage& operator=(const ZipPackage&) = delete;

    /// The libzip handle, for readers that walk the entries by index.
    zip_t* handle() const { return zip_; }

    /// The part names of the package.
    const std::set<std::string>& names() const { return names_; }
    bool has(const std::string& name) const { return names_.count(name) != 0; }

    /// The whole part. Throws TvxError when it is missing, unreadable
    /// (damaged, encrypted) or larger than `limit` bytes once uncompressed.
    std::string ReadPart(const std::string& name, uint64_t limit = kMaxPackagePart);

    /// The part as a one-pass stream that reads the package as it goes.
    std::unique_ptr<FileObject> OpenPart(const std::string& name);
    /// Entry `index` likewise; `name` is for messages.
    std::unique_ptr<FileObject> OpenIndex(uint64_t index, const std::string& name);

private:
    struct Source;
    std::unique_ptr<Source> src_;
    zip_t* zip_ = nullptr;
    std::set<std::string> names_;
};

}  // namespace tvx
