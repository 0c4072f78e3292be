# Cross-builds the connector's client library for Windows into $stage;
# sourced by scripts/build-windows in its work folder (see the "windows
# source" line of the deps file beside this one).
echo "build-windows: mongo-c-driver"
# mingw spells some system headers in lower case only; C99 keeps libbson
# off aligned_alloc, which the Windows C runtime lacks (extra alignment off,
# so plain malloc is aligned enough).
mkdir -p shim
for h in Windows WinDNS Mstcpip; do
  echo "#include <$(echo $h | tr A-Z a-z).h>" >"shim/$h.h"
done
quiet cmake -S mongo-c-driver-*/ -B mongo-build -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DTVX_WIN_PREFIX="$stage" -DCMAKE_BUILD_TYPE=Release -DBUILD_VERSION=1.23.1 \
  "-DCMAKE_C_FLAGS=-std=gnu99 -I$work/shim" -DENABLE_EXTRA_ALIGNMENT=OFF \
  -DENABLE_STATIC=ON -DENABLE_TESTS=OFF -DENABLE_EXAMPLES=OFF -DENABLE_SSL=OPENSSL \
  -DOPENSSL_USE_STATIC_LIBS=TRUE -DOPENSSL_ROOT_DIR="$stage" -DENABLE_SASL=OFF \
  -DENABLE_ZLIB=OFF -DENABLE_SNAPPY=OFF -DENABLE_ZSTD=OFF -DENABLE_ICU=OFF \
  -DENABLE_CLIENT_SIDE_ENCRYPTION=OFF -DENABLE_MONGODB_AWS_AUTH=OFF -DENABLE_UNINSTALL=OFF \
  -DENABLE_SHM_COUNTERS=OFF -DENABLE_MAN_PAGES=OFF -DENABLE_HTML_DOCS=OFF \
  -DENABLE_AUTOMATIC_INIT_AND_CLEANUP=OFF
quiet cmake --build mongo-build -j"$jobs" --target mongoc_static bson_static
# The static libraries and their headers only (the install step would
# build the shared ones as well).
local mc
mc=$(echo "$work"/mongo-c-driver-*/)
mkdir -p "$stage/include/bson" "$stage/include/mongoc"
cp mongo-build/src/libbson/libbson-static-1.0.a mongo-build/src/libmongoc/libmongoc-static-1.0.a \
  "$stage/lib/"
cp "$mc"src/libbson/src/bson/*.h mongo-build/src/libbson/src/bson/*.h "$stage/include/bson/"
cp "$mc"src/libmongoc/src/mongoc/*.h mongo-build/src/libmongoc/src/mongoc/*.h \
  "$stage/include/mongoc/"
