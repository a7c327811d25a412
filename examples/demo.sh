#!/usr/bin/env bash
# Shows the framework's main job on the example test programs.
build=${1:-build}
echo "The example programs are not built yet."
