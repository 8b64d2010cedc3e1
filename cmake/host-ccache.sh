#!/bin/sh
# The host presets' compiler launcher: Debian's ccache, its cache in ccache's own folder outside
# the clone (~/.cache/ccache unless CCACHE_DIR says otherwise). Paths under the clone are taken
# relative to it, and the debug information names the clone as ".", so that another clone of the
# same sources hits the cache with objects that are right for it. The test programs include a
# precompiled GoogleTest header, which ccache caches only with the sloppiness below.
# Not for the chip image: its call-graph files for the stack proof do not come out of the cache.
src=$(cd "$(dirname "$0")/.." && pwd)
compiler=$1
shift
CCACHE_BASEDIR=$src \
CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime \
    exec ccache "$compiler" "-fdebug-prefix-map=$src=." "$@"
