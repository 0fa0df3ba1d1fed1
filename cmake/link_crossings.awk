# Reads the crossings list (the variable `list` names it) and then `nm -A -C`
# listings of the library's objects; prints what check_links.cmake reports.
# Variables: floors ("folder=floor ..."), other (the floor of a folder not
# named), outside (folders not read).
BEGIN {
  n = split(floors, entries, " ")
  for (i = 1; i <= n; i++) {
    split(entries[i], kv, "=")
    floor[kv[1]] = kv[2] + 0
  }
  n = split(outside, entries, " ")
  for (i = 1; i <= n; i++) skip[entries[i]] = 1
}
FILENAME == list {
  if ($0 ~ /^#/ || $0 ~ /^[ \t]*$/) next
  listed[$0] = 1
  next
}
{
  if (!match($0, /^[^ :]+:/)) next
  path = substr($0, 1, RLENGTH - 1)
  rest = substr($0, RLENGTH + 1)
  sub(/^ +/, "", rest)
  sub(/^[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]+ /, "", rest)
  type = substr(rest, 1, 1)
  name = substr(rest, 3)
  folder = path
  sub(/.*\.dir\//, "", folder)
  sub(/^(\.\/)+/, "", folder)
  sub(/\/.*/, "", folder)
  if (folder in skip) next
  if (type == "U") {
    refs++
    refFolder[refs] = folder
    refName[refs] = name
  } else if (type ~ /^[TDBRG]$/) {
    # Only strong definitions: an inline function or a template is defined
    # weakly in every object that uses it.
    home[name] = folder
    defines[folder] = 1
  }
}
function floorOf(f) { return (f in floor) ? floor[f] : other + 0 }
END {
  for (i = 1; i <= refs; i++) {
    name = refName[i]
    if (!(name in home)) continue
    low = refFolder[i]
    high = home[name]
    if (floorOf(high) <= floorOf(low)) continue
    key = low " " high " " name
    count[key]++
    pair[low " " high]++
  }
  for (key in count) {
    print (key in listed ? "KNOWN " : "NEW ") count[key] " " key
  }
  for (key in pair) print "PAIR " pair[key] " " key
  for (key in listed) if (!(key in count)) print "GONE " key
  for (f in defines) print "FOLDER " f
}
