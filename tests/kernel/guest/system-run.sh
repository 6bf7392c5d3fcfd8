#!/bin/sh
# The Debian guest's scenarios, as the kernel's command line asks
# (ktier=tests[:NAME,...]), with its own steps.
mode=tests
for word in $(cat /proc/cmdline); do
  case $word in ktier=*) mode=${word#ktier=} ;; esac
done
cd /kernel-tier && SCENARIOS=system-scenarios STEPS=system-steps.sh exec sh ./run.sh "$mode"
