#!/bin/sh
echo "init: starting user programs"
