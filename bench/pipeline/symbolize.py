# Names the filter functions of a pipeline_bench --profile run: reads its output on stdin, maps
# each "profile-address" (an address in KVSecureSourceFilter.dll) to the function around it with
# the symbols of the DLL (mingw nm/objdump), and prints the share of each function.
# Usage: python3 symbolize.py KVSecureSourceFilter.dll < profile-output
import subprocess, sys, bisect, re, collections
dll = sys.argv[1]
base = None
for line in subprocess.run(['x86_64-w64-mingw32-objdump', '-p', dll], capture_output=True, text=True).stdout.splitlines():
    if line.startswith('ImageBase'):
        base = int(line.split()[1], 16)
syms = []
for line in subprocess.run(['x86_64-w64-mingw32-nm', '-C', '--defined-only', dll], capture_output=True, text=True).stdout.splitlines():
    parts = line.split(' ', 2)
    if len(parts) == 3 and parts[1] in 'tT':
        syms.append((int(parts[0], 16) - base, parts[2]))
syms.sort()
keys = [a for a, _ in syms]
weights = collections.Counter()
other = []
for line in sys.stdin:
    m = re.match(r'profile-address: (\d+) \S+\+0x([0-9a-f]+)', line)
    if m:
        rva = int(m.group(2), 16)
        i = bisect.bisect_right(keys, rva) - 1
        weights[syms[i][1] if i >= 0 else '?'] += int(m.group(1))
    else:
        print(line, end='')
total = sum(weights.values())
for name, w in weights.most_common(20):
    print('profile-function: %5.1f%% of the filter frames  %s' % (100.0 * w / total, name))
