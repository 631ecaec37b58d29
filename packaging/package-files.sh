#!/usr/bin/env bash
# package-files.sh AGENT VERSION OUT SOURCE_DIR
#
# Makes the files of the Debian package that come from the built program and
# the source tree, so that they never drift from the program: the man page
# (help2man reads the program's own --help and --version), bash completion
# (from `norvane-agent completion bash`, when the program has that command),
# and the compressed changelog and README. Dates come from SOURCE_DATE_EPOCH
# (the commit's time when unset), so a rebuild of a commit gives the same
# files.
set -euo pipefail
agent=$1 version=$2 out=$3 src=$4
mkdir -p "$out"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 1700000000)
fi
export SOURCE_DATE_EPOCH

# Each command's own help becomes a section of the page, as it prints it.
roff_text() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"; }
include=$out/norvane-agent.h2m
{
  commands=$("$agent" --help | awk '/^Subcommands:/ {on = 1; next} on && NF {print $1}')
  for c in $commands; do
    printf '[COMMAND %s]\n.nf\n' "$(echo "$c" | tr '[:lower:]' '[:upper:]')"
    "$agent" "$c" --help 2>&1 | roff_text
    printf '.fi\n\n'
  done
  cat <<'FILES'
[FILES]
.TP
.I ~/.config/systemd/user/norvane-agent.service
the per-user service unit that \fBnorvane-agent service install\fR writes
.TP
.I /usr/share/doc/norvane-agent/norvane_agent_config.example.toml
an example configuration
FILES
} >"$include"
help2man --no-info --section=1 --version-string="$version" \
  --name="on-premises agent of the norvane file-sharing service" \
  --include="$include" --output="$out/norvane-agent.1" "$agent"
gzip -9nf "$out/norvane-agent.1"

rm -f "$out/norvane-agent.bash"
if "$agent" completion bash >"$out/norvane-agent.bash.tmp" 2>/dev/null && [ -s "$out/norvane-agent.bash.tmp" ]; then
  mv "$out/norvane-agent.bash.tmp" "$out/norvane-agent.bash"
else
  rm -f "$out/norvane-agent.bash.tmp"
fi

{
  printf 'norvane-agent (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Built from the norvane agent source, commit %s.\n\n' \
    "$(git -C "$src" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)"
  printf ' -- Norvane Developers <packaging@norvane.io>  %s\n' "$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
} >"$out/changelog"
gzip -9nf "$out/changelog"
gzip -9nc "$src/README.md" >"$out/README.md.gz"
