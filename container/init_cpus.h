// How many CPUs init may use, for --per-cpu and --env-cpus.
#pragma once

// The CPUs of the affinity mask (sched_getaffinity), fewer when the cgroup's
// CPU quota (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us,
// the smallest from the process's cgroup up to the mount's root) is lower,
// rounded up; at least 1 and at most `most`.
int cpus_available(int most);
