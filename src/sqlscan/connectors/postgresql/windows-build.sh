# Cross-builds the connector's client library for Windows into $stage;
# sourced by scripts/build-windows in its work folder (see the "windows
# source" line of the deps file beside this one).
echo "build-windows: libpq"
# Only the client library of the PostgreSQL tree, against the OpenSSL above.
# libpq brings its own small pthread emulation for Windows; its names are
# made its own so that the static link keeps winpthreads' for the rest.
(cd postgresql-15-*/ && quiet ./configure --host=$host CC=$host-gcc-posix \
    --without-readline --without-zlib --without-icu --with-ssl=openssl \
    CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib" LIBS="-lws2_32 -lcrypt32 -lbcrypt" \
  && quiet make -C src/interfaces/libpq -j"$jobs")
local pq redef=$work/pq-pthread.syms
pq=$(echo "$work"/postgresql-15-*/)
for s in pthread_self pthread_setspecific pthread_getspecific pthread_mutex_init \
         pthread_mutex_lock pthread_mutex_unlock; do echo "$s pq_$s"; done >"$redef"
mkdir -p pq-objs
for o in "$pq"src/interfaces/libpq/*.o; do
  [ "$(basename "$o")" = win32ver.o ] && continue  # the DLL's version resource
  $host-objcopy --redefine-syms="$redef" "$o" "pq-objs/$(basename "$o")"
done
$host-ar rcs "$stage/lib/libpq.a" pq-objs/*.o
cp "$pq"src/port/libpgport_shlib.a "$stage/lib/libpgport.a"
cp "$pq"src/common/libpgcommon_shlib.a "$stage/lib/libpgcommon.a"
cp "$pq"src/interfaces/libpq/libpq-fe.h "$pq"src/interfaces/libpq/libpq-events.h \
  "$pq"src/include/postgres_ext.h "$pq"src/include/pg_config_ext.h "$stage/include/"
