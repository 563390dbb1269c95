#!/bin/sh
# Rolls a die with the number of faces given by --faces (6 when not given).
faces=6
[ "$1" = "--faces" ] && faces=$2
echo $(( $(od -An -N2 -tu2 /dev/urandom) % faces + 1 ))
