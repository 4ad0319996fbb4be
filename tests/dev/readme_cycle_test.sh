#!/usr/bin/env bash
# Runs the purchase cycle block of README.md, as it stands, against a dev/run of its own on free
# ports in a scratch directory, and checks what it prints: the rows before and after, the
# confirmations, the partner's notification, the stand-ins' lines, the recharge broadcast and the
# Kafka event, no error line of the service but the refused second confirmation, and a clean stop.
#
#   readme_cycle_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
. "$src/dev/lib.sh"

# librdkafka's threads are not instrumented: a thread-sanitizer build reports them, not us.
if grep -q thread "$build/.sanitize" 2>/dev/null; then
  echo "skipped under ThreadSanitizer"
  exit 77
fi

scratch=$(mktemp -d /tmp/readme-cycle.XXXXXX)
run_pid=""
copy_pid=""
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
cleanup() {
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The scratch directory stands for the repository the block is pasted in: it reads
# build/dev-run.env and runs build/tools/standins/standins.
mkdir -p "$scratch/build"
ln -s "$build/tools" "$scratch/build/tools"
export PAY_RUN_ENV="$scratch/build/dev-run.env" PAY_BUILD_DIR="$build" PAY_NO_BUILD=1
declare -A taken=()
for var in PAY_HTTP_PORT PAY_RPC_PORT PAY_APOLLO_PORT PAY_NACOS_PORT PAY_VANTU_PORT PAY_PROP_PORT \
           PAY_MONGO_PORT; do
  port=$(pay_free_port)
  while [ -n "${taken[$port]:-}" ]; do port=$(pay_free_port); done
  taken[$port]=1
  export "$var=$port"
done
# dev/run's lines are read as they come until it says it is ready, then copied on to the end.
# The service's own start is what is checked for the MongoDB driver's file.
exec 4< <(exec env -u MONGOC_DISABLE_SHM "$src/dev/run" 2>&1)
run_pid=$!
ready=""
while IFS= read -r -u 4 line; do
  printf '%s\n' "$line" >>"$scratch/run.out"
  if [[ "$line" == "dev/run: ready"* ]]; then
    ready=1
    break
  fi
done
cat <&4 >>"$scratch/run.out" &
copy_pid=$!
exec 4<&-
if [ -z "$ready" ] || [ ! -f "$PAY_RUN_ENV" ]; then
  cat "$scratch/run.out" >&2
  fail "dev/run did not get ready and write $PAY_RUN_ENV"
  exit 1
fi
. "$PAY_RUN_ENV"

# The block between the markers, without its fence and the list item's indentation.
sed -n '/<!-- purchase cycle: begin/,/<!-- purchase cycle: end -->/p' "$src/README.md" |
  sed '1d;$d' | sed '/^ *```/d; s/^  //' >"$scratch/cycle.sh"
head -n 1 "$scratch/cycle.sh" | grep -q '^\. build/dev-run.env' || fail "no purchase cycle block in README.md"
(cd "$scratch" && timeout 60 bash cycle.sh) >"$scratch/cycle.out" 2>"$scratch/cycle.err"
status=$?
cp "$PAY_SERVICE_LOG" "$scratch/service.log"
[ "$status" -eq 0 ] || fail "the block ended with status $status"
[ ! -s "$scratch/cycle.err" ] || fail "the block wrote to standard error: $(cat "$scratch/cycle.err")"

# The order numbers, in the order they first appear, become ORDER1.., table cells lose their
# padding and borders, the event's time its digits.
mapfile -t orders < <(grep -oE '\b[0-9]{16}\b' "$scratch/cycle.out" | awk '!seen[$0]++')
[ "${#orders[@]}" -eq 3 ] || fail "three orders expected, got: ${orders[*]}"
normalized=$(cat "$scratch/cycle.out")
for i in "${!orders[@]}"; do normalized=${normalized//${orders[$i]}/ORDER$((i + 1))}; done
normalized=$(echo "$normalized" | sed -E '/^\+-/d; /^\|/s/ *\| */|/g; s/"__time__":[0-9]+/"__time__":T/')

# Every expected line (a glob pattern) in this order, others between them allowed.
expected=(
  '{"msg":"ok","orderid":"ORDER1","recharge_limit":false,"status":0}'
  'payplatform order * ORDER1 wxpay goods18 mch * -> status 0'
  '|status|transaction_id|prop|starttime|endtime|'
  '|0||a:1:{i:15;i:60000;}|????-??-?? ??:??:??||'
  'status=0 msg=ok'
  '|2|standins-ORDER1|a:1:{i:15;i:60000;}|????-??-?? ??:??:??|????-??-?? ??:??:??|'
  'prop user 10001 recharge 15+60000=60000 ext mall,goods18'
  'vantu CmdMsg(10001,msg=goods18&type=pop_pay) -> ok'
  'vantu InsertSLS(pay,{*order_id:ORDER1,*status:2,*transaction_id:standins-ORDER1,*}) -> ok'
  'vantu UpdatePromotionData(10001,{@+total_money:600,@+total_paycount:1}) -> ok'
  'error: 订单状态更新失败'
  'success'
  '|2|yanxuan|a:1:{i:15;i:60000;}|*|*|'
  'payplatform order * ORDER2 wxpay goods18 mch * -> status 0'
  'prop user 10001 recharge 15+60000=120000 ext mall,goods18'
  'subscribe'
  'devezAruvSoltema.topic.charge'
  '1'
  'status=0 msg=ok'
  'message'
  'devezAruvSoltema.topic.charge'
  '{"appId":264,"channalId":818,*"orderId":"ORDER3",*"transactionId":"standins-ORDER3","type":"minigame","userId":10001,*}'
  '{"openid":"local-openid","type":"pay","__time__":T,"appid":"264"}'
  '|2|standins-ORDER3|*|*|*|'
  'payplatform order * ORDER3 minigame buyu_6 mch * -> status 0'
  'prop user 10001 recharge 289+600=600 15+66000=186000 ext fish_h5,buyu_6'
)
next=0
while IFS= read -r line; do
  [ "$next" -lt "${#expected[@]}" ] || break
  # shellcheck disable=SC2053  # the expected line is a pattern
  [[ "$line" == ${expected[$next]} ]] && next=$((next + 1))
done <<<"$normalized"
if [ "$next" -lt "${#expected[@]}" ]; then
  fail "the block's output lacks, after the lines before it: ${expected[$next]}"
fi

# MariaDB runs in the service's time zone: the confirmation's end time (the database's clock)
# is not before the order's start time (the service's).
row=$(grep -F "| standins-${orders[0]:-x} " "$scratch/cycle.out" | head -n 1)
start=$(echo "$row" | awk -F'|' '{gsub(/^ +| +$/, "", $5); print $5}')
end=$(echo "$row" | awk -F'|' '{gsub(/^ +| +$/, "", $6); print $6}')
if [ -n "$start" ] && [ -n "$end" ]; then
  delta=$(($(date -d "$end" +%s) - $(date -d "$start" +%s)))
  { [ "$delta" -ge 0 ] && [ "$delta" -le 600 ]; } || fail "endtime $end is $delta s after starttime $start"
else
  fail "no confirmed row of ${orders[0]:-the first order}"
fi

# No error line but the refused second confirmation.
errors=$(grep -F '[ERR]' "$scratch/service.log" | grep -vF "${orders[0]:-x},订单状态更新失败")
[ -z "$errors" ] || fail "the service logged errors: $errors"
# Every port asked for is the one served.
if grep -nE '127\.0\.0\.1:(3306|6379|9092|8080|9090|27017)\b|nacos_port: 8848|port: (9201|4001)$' \
  "$PAY_CONFIG"; then
  fail "the configuration served keeps a default port"
fi

# A stop as Ctrl-C does it: the service ends cleanly, dev/run removes what it wrote and the
# MongoDB driver's statistics file of the service is not left behind.
kill -TERM "$run_pid"
wait "$run_pid"
status=$?
run_pid=""
wait "$copy_pid"
[ "$status" -eq 130 ] || fail "dev/run ended with status $status"
grep -qF 'service stop: <nil>' "$scratch/run.out" || fail "the service did not stop cleanly"
[ ! -e "$PAY_RUN_ENV" ] || fail "$PAY_RUN_ENV is left behind"
[ ! -e "/dev/shm/mongoc-$PAY_SERVICE_PID" ] || fail "/dev/shm/mongoc-$PAY_SERVICE_PID is left behind"

if [ "$failed" -ne 0 ]; then
  echo "--- the block's output" >&2
  cat "$scratch/cycle.out" >&2
  echo "--- dev/run's output (last 40 lines)" >&2
  tail -n 40 "$scratch/run.out" >&2
  exit 1
fi
echo "the purchase cycle of README.md ran as it stands"
