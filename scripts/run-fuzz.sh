#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs each for a bounded time.
# Usage: scripts/run-fuzz.sh [seconds per target, default 60] [target ...]
# Seeds come from tests/fixtures and, when present, ../shared/corpus (or $VK_CORPUS).
# Exits non-zero when a target finds a crash, a leak or a time-out; reproducers land in build-fuzz/artifacts/.
set -euo pipefail

secs="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VK_FUZZ_BUILD:-$root/build-fuzz}"
corpus="${VK_CORPUS:-$root/../shared/corpus}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_parse_xml fuzz_parse_pieces fuzz_gunzip fuzz_zip fuzz_load_xml fuzz_load_gz fuzz_load_zip fuzz_mail fuzz_load_mbox fuzz_html
    fuzz_geo_answer fuzz_doh_answer fuzz_imap_answer fuzz_spf fuzz_clickhouse_answers fuzz_store_rows
    fuzz_dkim_key fuzz_dmarc_record)
fi

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVK_BUILD_FUZZ=ON -DVK_BUILD_GUI=OFF -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 "${targets[@]}"

# Seed folders by kind: the fuzzers read them but only write to their own working corpus.
seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/xml" "$seeds/gz" "$seeds/zip" "$seeds/mail" "$seeds/page" "$seeds/json" "$seeds/pieces" "$seeds/imap" "$seeds/spf" \
  "$seeds/rowbinary" "$seeds/dkim" "$seeds/dmarc"
cp "$root"/fuzz/seeds/json/* "$seeds/json/"
cp "$root"/fuzz/seeds/imap/* "$seeds/imap/"
cp "$root"/fuzz/seeds/spf/* "$seeds/spf/"
cp "$root"/fuzz/seeds/rowbinary/* "$seeds/rowbinary/"
cp "$root"/fuzz/seeds/dkim/* "$seeds/dkim/"
cp "$root"/fuzz/seeds/dmarc/* "$seeds/dmarc/"
n=0
while IFS= read -r -d '' f; do
  n=$((n + 1))
  case "${f,,}" in
    *.xml) cp "$f" "$seeds/xml/$n" ;;
    *.gz | *.gzip) cp "$f" "$seeds/gz/$n" ;;
    *.zip) cp "$f" "$seeds/zip/$n" ;;
    *.eml | *.mbox) cp "$f" "$seeds/mail/$n" ;;
  esac
done < <(find "$root/tests/fixtures" "$root/samples" "$corpus" -type f \( -iname '*.xml' -o -iname '*.gz' -o -iname '*.gzip' \
  -o -iname '*.zip' -o -iname '*.eml' -o -iname '*.mbox' \) -print0 2>/dev/null)
# The pieces target reads its cutting from two bytes before the document.
for f in "$seeds"/xml/*; do
  [ -f "$f" ] && { printf '\023\007'; cat "$f"; } >"$seeds/pieces/$(basename "$f")"
done
# The mbox splitter starts from the sample mail behind a "From " line.
for f in "$seeds"/mail/*; do
  [ -f "$f" ] && { printf 'From reports@mail.example.net Fri Jan  5 00:12:31 2024\n'; cat "$f"; } >"$f.mbox-seed"
done

mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  case "$t" in
    fuzz_parse_xml | fuzz_load_xml) kind=xml ;;
    fuzz_parse_pieces) kind=pieces ;;
    fuzz_gunzip | fuzz_load_gz) kind=gz ;;
    fuzz_html) kind=page ;;  # structured input: it grows its own corpus from nothing
    fuzz_geo_answer | fuzz_doh_answer) kind=json ;;
    fuzz_mail | fuzz_load_mbox) kind=mail ;;
    fuzz_imap_answer) kind=imap ;;
    fuzz_spf) kind=spf ;;
    fuzz_dkim_key) kind=dkim ;;
    fuzz_dmarc_record) kind=dmarc ;;
    fuzz_clickhouse_answers | fuzz_store_rows) kind=rowbinary ;;
    *) kind=zip ;;
  esac
  work="$build/work/$t"
  dict=()
  if [ "$kind" = xml ] || [ "$kind" = pieces ]; then dict=(-dict="$root/fuzz/report.dict"); fi
  if [ "$kind" = imap ]; then dict=(-dict="$root/fuzz/imap.dict"); fi
  if [ "$kind" = spf ]; then dict=(-dict="$root/fuzz/spf.dict"); fi
  # Split into many text fields, the page input needs length early: no slow growth from tiny inputs.
  if [ "$kind" = page ]; then dict=(-len_control=0 -max_len=2048); fi
  mkdir -p "$work"
  echo "== $t: ${secs}s, seeds from $seeds/$kind"
  if ! "$build/fuzz/$t" -max_total_time="$secs" -timeout=20 -rss_limit_mb=3072 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$build/artifacts/$t-" "$work" "$seeds/$kind" >"$build/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 40 "$build/$t.log"
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$build/$t.log" | tail -n 2 || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (reproducers in $build/artifacts)"
  exit 1
fi
echo "all fuzz targets ran clean"
