# Sourced by install-user and make-update: lays out one version's folder
# from a build's bin folder, with the modes an update accepts (0755 for the
# programs and folders, 0644 for the rest).
#   version_folder BIN_DIR DEST
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

version_folder() {
    local bin="$1" dest="$2" icons="$here/../icons" size
    mkdir -p "$dest/share/applications"
    install -m 0755 "$bin/corvid" "$dest/corvid"
    install -m 0755 "$bin/corvid-sidecar" "$dest/corvid-sidecar"
    install -m 0644 "$here/dev.corvid.app.desktop" "$dest/share/applications/dev.corvid.app.desktop"
    for size in 32x32:32x32 128x128:128x128 256x256:128x128@2x; do
        mkdir -p "$dest/share/icons/hicolor/${size%%:*}/apps"
        install -m 0644 "$icons/${size#*:}.png" "$dest/share/icons/hicolor/${size%%:*}/apps/dev.corvid.app.png"
    done
    find "$dest" -type d -exec chmod 0755 {} +
}

# The program's version, as the build has it: project()'s in the top CMakeLists.txt.
source_version() {
    sed -n 's/^project(corvid VERSION \([^ )]*\).*$/\1/p' "$here/../../CMakeLists.txt"
}
