#!/bin/sh
# make run: the storage agent on the console with its database server, the
# program in the server role, both in a scratch directory.
#
#   tools/make_run.sh PROGRAM DIRECTORY
#
# On first use DIRECTORY is prepared: server/ and agent/ working directories,
# each with its option file (kvosta.opt), its device configuration file
# (devcnfg.out) and the message repositories. The two server passwords are
# generated for this directory and kept in server.pw and agent.pw (mode
# 0600); the program reads them on its standard input, never from its
# command line. The device configuration lines are written by the program's own
# SETSTORAGESERVER mode: the agent's definition of its database server in
# agent/, and the database server's definition of the agent in server/.
# Ports: the database server listens on ZOZ_RUN_SERVER_PORT (default 1510),
# the agent on ZOZ_RUN_AGENT_PORT (default 1520), the database server's web
# administration on ZOZ_RUN_HTTP_PORT (default 1580); they are fixed when the
# directory is prepared (ports in DIRECTORY/ports). A port outside 1024 to
# 32767 (TCPPORT would refuse it and leave the program on its default port)
# or one that another program listens on is refused before anything starts.
#
# Each run refreshes the message repositories and the help file from the
# build, starts the server role first (its database formatted by make run
# before the first start, below; its console output is appended to server/console.log after a
# line that marks the start), waits for its message 993, then runs the agent
# on this console (the first start of a prepared directory also sets up
# FILE storage for the agent and registers the node NODE1, below); the
# server role's warnings of a filling database or log are shown on this
# console too. HALT at
# the agent ends both. When the server role ends
# on its own while the agent runs, make run says so and ends with status 1;
# it removes the lock file that such a server left.
set -u

program=$1
dir=$2
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
repository=$(dirname "$program")

# The names of the two servers.
server_name=SERVER1
agent_name=AGENT1

fail() {
  echo "make run: $*" >&2
  exit 1
}

# The ports TCPPORT accepts; a value outside them would leave the program
# on its default port, which another program may hold.
port_low=1024
port_high=32767

# Refuses, at once, a port that is no number in the accepted range.
check_port() {
  case $2 in
    '' | *[!0-9]*) fail "$1=$2 is not a port number; TCPPORT accepts $port_low to $port_high" ;;
  esac
  # Leading zeros go; a number of more than five digits is out at once.
  value=$(printf '%s' "$2" | sed 's/^0*//')
  if [ ${#value} -gt 5 ] || [ "${value:-0}" -lt $port_low ] || [ "${value:-0}" -gt $port_high ]; then
    fail "$1=$2 is outside the ports TCPPORT accepts ($port_low to $port_high)"
  fi
}

# Refuses, at once, a port that a program of this machine listens on.
check_free() {
  if command -v ss > /dev/null 2>&1 && ss -Htln "sport = :$2" 2> /dev/null | grep -q .; then
    fail "port $2 ($1) is taken by another program of this machine; choose another"
  fi
}

[ -x "$program" ] || fail "no program $program"
# The ports, checked before anything is written or started: those of a
# directory still to be prepared come from the environment (the defaults
# 1510 and 1520), those of a prepared one from its ports file.
if [ ! -f "$dir/ports" ]; then
  server_port=${ZOZ_RUN_SERVER_PORT-1510}
  agent_port=${ZOZ_RUN_AGENT_PORT-1520}
  check_port ZOZ_RUN_SERVER_PORT "$server_port"
  check_port ZOZ_RUN_AGENT_PORT "$agent_port"
  server_port=$(printf '%s' "$server_port" | sed 's/^0*//')
  agent_port=$(printf '%s' "$agent_port" | sed 's/^0*//')
  [ "$server_port" != "$agent_port" ] ||
    fail "ZOZ_RUN_SERVER_PORT and ZOZ_RUN_AGENT_PORT name the same port; the two programs need two"
else
  server_port=$(sed -n 's/^SERVER //p' "$dir/ports")
  agent_port=$(sed -n 's/^AGENT //p' "$dir/ports")
fi
check_free "the database server's" "$server_port"
check_free "the agent's" "$agent_port"
mkdir -p "$dir" || fail "cannot create $dir"
dir=$(cd "$dir" && pwd)

password() {
  # 24 characters from the system's random source.
  od -An -N12 -tx1 /dev/urandom | tr -d ' \n' | tr 'a-f' 'A-F'
}

# Prepares the directory for the ports checked above.
prepare() {
  mkdir -p "$dir/server" "$dir/agent" || fail "cannot create the working directories"
  (umask 077 && password > "$dir/server.pw" && password > "$dir/agent.pw") || fail "cannot write the passwords"
  chmod 600 "$dir/server.pw" "$dir/agent.pw"
  spw=$(cat "$dir/server.pw")
  apw=$(cat "$dir/agent.pw")

  # The database server: its option file, then its own name and password and
  # its definition of the agent, which the mode appends to the device
  # configuration file and (the SERVERNAME line) to the option file.
  printf 'COMMMETHOD TCPIP\nTCPPORT %s\nDEVCONFIG devcnfg.out\nVOLUMEHISTORY volhist.out\n' "$server_port" \
    > "$dir/server/kvosta.opt"
  # The parameters, passwords included, go through a pipe (printf is the
  # shell's own), never on a command line that any user can read.
  (cd "$dir/server" && printf '%s\n' "myname=$server_name" "mypassword=$spw" myhladdress=127.0.0.1 \
    "servername=$agent_name" "serverpassword=$apw" hladdress=127.0.0.1 "lladdress=$agent_port" |
    ZOZUZAR_DIR=. "$program" setstorageserver - > setstorageserver.log 2>&1) || fail "server definitions failed (server/setstorageserver.log)"
  # The mode names the server it defined (the agent) on the SERVERNAME line,
  # as an agent's option file names its database server; the database
  # server's own option file names the database server itself.
  sed -i "s/^SERVERNAME .*/SERVERNAME $server_name/" "$dir/server/kvosta.opt" || fail "cannot write server/kvosta.opt"

  # The agent: its name and password and its database server.
  printf 'COMMMETHOD TCPIP\nTCPPORT %s\nDEVCONFIG devcnfg.out\n' "$agent_port" > "$dir/agent/kvosta.opt"
  (cd "$dir/agent" && printf '%s\n' "myname=$agent_name" "mypassword=$apw" myhladdress=127.0.0.1 \
    "servername=$server_name" "serverpassword=$spw" hladdress=127.0.0.1 "lladdress=$server_port" |
    ZOZUZAR_DIR=. "$program" setstorageserver - > setstorageserver.log 2>&1) || fail "agent definitions failed (agent/setstorageserver.log)"
  spw=
  apw=
  printf 'SERVER %s\nAGENT %s\n' "$server_port" "$agent_port" > "$dir/ports"
  echo "make run: prepared $dir (database server port $server_port, agent port $agent_port)"
}

# The files the program reads at run time, as the build made them.
mkdir -p "$dir/server" "$dir/agent" || fail "cannot create the working directories"
for d in server agent; do
  cp "$repository/kvoameng.txt" "$repository/kvoen_us.txt" "$dir/$d/" || fail "no message repository"
  cp "$repository/kvoserv.hlp" "$repository/kvosrvr.hlp" "$dir/$d/" || fail "no help file"
done

[ -f "$dir/ports" ] || prepare

# The database server's volumes, made once before its first start with room
# for real use: a recovery log of ZOZ_RUN_LOG_MB (default 65) and a database
# of ZOZ_RUN_DB_MB (default 513) megabytes, instead of the 17 MB each that a
# first start of the server role formats by itself. The files are made
# sparse and formatted with the program's FORMAT mode, which writes the
# whole log but only the database's own pages: the database takes disk space
# as it fills. A directory formatted before keeps its volumes; the README
# says how to add space.
if [ ! -f "$dir/server/zozuzar.dsk" ] && [ ! -e "$dir/server/log.dsm" ] && [ ! -e "$dir/server/db.dsm" ]; then
  log_mb=${ZOZ_RUN_LOG_MB:-65}
  db_mb=${ZOZ_RUN_DB_MB:-513}
  case $log_mb$db_mb in *[!0-9]*) fail "ZOZ_RUN_LOG_MB and ZOZ_RUN_DB_MB must be numbers of megabytes" ;; esac
  [ "$log_mb" -ge 9 ] && [ "$db_mb" -ge 5 ] || fail "the recovery log needs at least 9 MB and the database 5 MB"
  (cd "$dir/server" && truncate -s "${log_mb}M" log.dsm && truncate -s "${db_mb}M" db.dsm &&
    ZOZUZAR_DIR=. "$program" -serverrole format 1 log.dsm 1 db.dsm > format.log 2>&1) || {
    rm -f "$dir/server/log.dsm" "$dir/server/db.dsm" "$dir/server/zozuzar.dsk"
    fail "formatting the database server's volumes failed (server/format.log)"
  }
  echo "make run: the database server has a ${log_mb} MB recovery log and a ${db_mb} MB database in $dir/server."
fi
# The server role's web administration port: ZOZ_RUN_HTTP_PORT (default
# 1580) when the directory first gets it, then kept in DIRECTORY/ports.
http_port=$(sed -n 's/^HTTP //p' "$dir/ports")
if [ -z "$http_port" ]; then
  http_port=${ZOZ_RUN_HTTP_PORT:-1580}
  check_port ZOZ_RUN_HTTP_PORT "$http_port"
  http_port=$(printf '%s' "$http_port" | sed 's/^0*//')
  [ "$http_port" != "$server_port" ] && [ "$http_port" != "$agent_port" ] ||
    fail "ZOZ_RUN_HTTP_PORT names the port of the database server or of the agent; the web administration needs its own"
  printf 'COMMMETHOD HTTP\nHTTPPORT %s\n' "$http_port" >> "$dir/server/kvosta.opt"
  printf 'HTTP %s\n' "$http_port" >> "$dir/ports"
fi

check_free "the web administration's" "$http_port"

# The database server keeps its volume history in server/volhist.out, so
# that BACKUP DB records its volumes and a recovery plan holds them; a
# directory prepared without the line gets it now.
grep -qi '^VOLUMEHISTORY' "$dir/server/kvosta.opt" ||
  printf 'VOLUMEHISTORY volhist.out\n' >> "$dir/server/kvosta.opt"

# The database server, its console fed through a pipe kept open here.
console=$dir/server/console.in
rm -f "$console"
mkfifo "$console" || fail "cannot create $console"
# Earlier runs' lines stay; this run's follow its start line.
log=$dir/server/console.log
start_line=$(($( (cat "$log" 2> /dev/null || true) | wc -l) + 1))
echo "==== make run: database server started $(date '+%Y-%m-%d %H:%M:%S') ====" >> "$log"
(cd "$dir/server" && exec env ZOZUZAR_DIR=. "$program" -serverrole < "$console" >> console.log 2>&1) &
server_pid=$!
exec 3<> "$console"

# The lock file of a server role that ended without removing it.
remove_stale_lock() {
  lock=$dir/server/zozuzar.lock
  grep -q "process ID $server_pid " "$lock" 2> /dev/null && rm -f "$lock"
}

# Says, once, that the server role ended on its own.
server_ended() {
  [ -f "$dir/server.ended" ] && return 0
  : > "$dir/server.ended"
  echo "make run: the database server ended (server/console.log); the agent has no database server." >&2
}

stop_server() {
  if ! kill -0 "$server_pid" 2> /dev/null; then
    server_ended
    server_failed=1
  else
    echo halt >&3
    i=0
    while kill -0 "$server_pid" 2> /dev/null && [ $i -lt 600 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    if kill -0 "$server_pid" 2> /dev/null; then
      kill -TERM "$server_pid" 2> /dev/null
      sleep 2
      kill -KILL "$server_pid" 2> /dev/null
    fi
  fi
  wait "$server_pid" 2> /dev/null
  remove_stale_lock
  exec 3>&-
  rm -f "$console"
}
server_failed=0
rm -f "$dir/server.ended"

trap 'stop_server; exit 1' INT TERM HUP

i=0
until tail -n "+$start_line" "$log" 2> /dev/null | grep -q 'BQX0993I'; do
  if ! kill -0 "$server_pid" 2> /dev/null || [ $i -ge 1200 ]; then
    tail -n "+$start_line" "$log" | tail -20 >&2
    stop_server
    fail "the database server did not start (server/console.log)"
  fi
  sleep 0.1
  i=$((i + 1))
done
echo "make run: the database server is ready (server/console.log); the agent follows."
echo "make run: web administration of the database server at http://127.0.0.1:$http_port/"

# Types a command on the database server's console and waits, bounded, for
# the message that answers it; a failure stops make run naming the command
# (shown as `shown`, so that a password never reaches the screen).
answer() {
  command=$1
  expected=$2
  shown=${3:-$1}
  from=$(($( (cat "$log" 2> /dev/null || true) | wc -l) + 1))
  printf '%s\n' "$command" >&3
  i=0
  until tail -n "+$from" "$log" 2> /dev/null | grep -q "$expected"; do
    if ! kill -0 "$server_pid" 2> /dev/null || [ $i -ge 600 ]; then
      tail -n "+$from" "$log" | tail -10 >&2
      stop_server
      fail "the database server did not answer \"$shown\" with $expected (server/console.log)"
    fi
    sleep 0.1
    i=$((i + 1))
  done
}

# The first start of a prepared directory sets up FILE storage for the
# agent: a shared FILE device class in DIRECTORY/file (its library FILECLASS
# and drives FILECLASS1 and FILECLASS2), the agent's paths to the drives, a
# pool on it, a policy domain whose backup and archive destination is that
# pool, activated, and the node NODE1 with a password kept in node.pw.
if [ ! -f "$dir/storage.ready" ]; then
  mkdir -p "$dir/file" || fail "cannot create $dir/file"
  answer "define devclass fileclass devtype=file shared=yes mountlimit=2 maxcapacity=64M directory=$dir/file" BQX2203I
  for drive in FILECLASS1 FILECLASS2; do
    answer "define path $agent_name $drive srctype=server desttype=drive library=fileclass device=file directory=$dir/file" BQX1720I
  done
  answer "define stgpool filepool fileclass maxscratch=100 crcdata=yes" BQX2200I
  answer "define domain rundomain" BQX1500I
  answer "define policyset rundomain runset" BQX1510I
  answer "define mgmtclass rundomain runset runclass" BQX1520I
  answer "define copygroup rundomain runset runclass type=backup destination=filepool" BQX1530I
  answer "define copygroup rundomain runset runclass type=archive destination=filepool" BQX1535I
  answer "assign defmgmtclass rundomain runset runclass" BQX1538I
  answer "activate policyset rundomain runset" BQX1519I
  [ -f "$dir/node.pw" ] || (umask 077 && password > "$dir/node.pw") || fail "cannot write the node's password"
  chmod 600 "$dir/node.pw"
  npw=$(cat "$dir/node.pw")
  answer "register node NODE1 $npw domain=rundomain" BQX2060I "register node NODE1 (password in node.pw) domain=rundomain"
  npw=
  : > "$dir/storage.ready"
  echo "make run: FILE storage in $dir/file; NODE1's password is in $dir/node.pw."
fi

# A FILE device class for database backups in DIRECTORY/dbbackup, set up
# once (also in a directory prepared before it existed): BACKUP DB
# DEVCLASS=DBBACKUP TYPE=FULL works on the server's console at once.
if [ ! -f "$dir/dbbackup.ready" ]; then
  mkdir -p "$dir/dbbackup" || fail "cannot create $dir/dbbackup"
  answer "define devclass dbbackup devtype=file maxcapacity=512M directory=$dir/dbbackup" BQX2203I
  : > "$dir/dbbackup.ready"
  echo "make run: database backups go to the FILE device class DBBACKUP in $dir/dbbackup."
fi

# The interface definitions of the web pages, loaded once from the file
# shipped with the program (web/data/webdefs.mac, copied beside the server)
# and audited: DAUDIT answers 4982 when every definition is sound.
if [ ! -f "$dir/webdefs.ready" ]; then
  defs="$(dirname "$0")/../web/data/webdefs.mac"
  cp "$defs" "$dir/server/webdefs.mac" || fail "cannot copy $defs"
  while IFS= read -r line; do
    [ -n "$line" ] && printf '%s\n' "$line" >&3
  done < "$dir/server/webdefs.mac"
  answer "daudit" BQX4982I
  : > "$dir/webdefs.ready"
  echo "make run: the web pages' interface definitions are loaded."
fi

# The database server's warnings that its database or recovery log is
# filling or full, and those of its space triggers, shown on this console
# too (its other messages stay in server/console.log): the agent's own
# refusals would otherwise be the first sign.
tail -n 0 -F --pid="$server_pid" "$log" 2> /dev/null | while IFS= read -r line; do
  case $line in
    BQX0362W* | BQX0314W* | BQX0363E* | BQX2027E* | BQX2028E* | BQX4413I* | BQX4414I* | BQX442[4-9]* | BQX443[02]*) show=1 ;;
    BQX* | VEK:* | '') show=0 ;;
  esac
  [ "${show:-0}" = 1 ] && printf 'make run: database server: %s\n' "$line"
done &
relay_pid=$!

# While the agent runs, a server role that ends is reported at once.
(
  while kill -0 "$server_pid" 2> /dev/null; do sleep 1; done
  [ -f "$dir/server.stopping" ] || server_ended
) < /dev/null &
watch_pid=$!

(cd "$dir/agent" && ZOZUZAR_DIR=. "$program")
status=$?
: > "$dir/server.stopping"
stop_server
kill "$watch_pid" 2> /dev/null
wait "$watch_pid" 2> /dev/null
kill "$relay_pid" 2> /dev/null
wait "$relay_pid" 2> /dev/null
rm -f "$dir/server.stopping" "$dir/server.ended"
if [ "$server_failed" = 1 ]; then
  [ "$status" = 0 ] && status=1
fi
exit $status
