# Fernmarch in a container: built on Debian 12, run as a user without
# privileges. Build and run with either tool:
#   podman build -t fernmarch -f Containerfile .
#   docker run --rm -p 50051:50051 -p 8080:8080 fernmarch --test-species
# Arguments after the image name are the server's flags. SIGTERM (the
# tools' stop) makes it flush and drain before it exits; give the stop a
# timeout longer than the final flush (podman/docker stop -t 120).

FROM debian:12 AS build
WORKDIR /src
COPY tools/install-deps.sh tools/install-deps.sh
RUN tools/install-deps.sh
COPY . .
RUN cmake -S . -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DFERNMARCH_BUILD_TESTS=OFF -DFERNMARCH_BUILD_BENCH=OFF \
 && cmake --build /build -j"$(nproc)" \
 && cmake --install /build --prefix /usr/local

FROM debian:12-slim
# The shared libraries the server links (tests/install/install_test.sh
# checks this list against the built binary).
ARG RUNTIME_PACKAGES="libgrpc++1.51 libgrpc29 libprotobuf32 libabsl20220623 libre2-9 libc-ares2 libfmt9 libssl3 libpq5 zlib1g libstdc++6 libgcc-s1 libc6"
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${RUNTIME_PACKAGES} \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin fernmarch
COPY --from=build /usr/local/bin/fernmarch /usr/local/bin/fernmarch
USER fernmarch
EXPOSE 50051 8080
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/fernmarch"]
