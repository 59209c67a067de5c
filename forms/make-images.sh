#!/usr/bin/env bash
# Draws the logo (109 x 45) and the application icon (64 x 64) with ImageMagick.
# Run once; the PNG files are committed beside this script.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf

convert -size 109x45 xc:none \
    -fill '#1f4e8c' -draw 'roundrectangle 0,0 108,44 7,7' \
    -fill '#f2b705' -draw 'roundrectangle 6,9 30,35 3,3' \
    -fill '#1f4e8c' -draw 'rectangle 6,15 30,19' \
    -fill white -font "$font" -pointsize 17 -annotate +36+29 'Concert' \
    -depth 8 -define png:exclude-chunks=date,time -strip PNG32:logo.png

convert -size 64x64 xc:none \
    -fill '#1f4e8c' -draw 'roundrectangle 0,0 63,63 12,12' \
    -fill '#f2b705' -draw 'roundrectangle 10,16 53,47 5,5' \
    -fill '#1f4e8c' -draw 'rectangle 10,23 53,29' \
    -fill white -draw 'rectangle 16,36 34,40' \
    -depth 8 -define png:exclude-chunks=date,time -strip PNG32:icon.png
