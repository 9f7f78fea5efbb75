# fixed_masks: the stock units masked on the Android slot, before the release's extra masks.
fixed_masks() {
  echo 'boot-reason-check.service boot-reason-check-shutdown.service rm-apply-ota.service
rm-emergency.service rm-reset-boot-count.service rm-sanity.service rm-sanity.timer swupdate.service
swupdate.socket swupdate-progress.service update-engine.service xovi-boot.service
xovi-tripletap.service'
}
