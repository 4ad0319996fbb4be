-- Rows of the local stack (dev/run) that other systems write in production: the sample apps of
-- yamls/dbapps.yaml that take orders on a version (504 on channel 1, 264 on channel 818, which
-- also serves 264 on channel 31) with their client version 1.0.0, and the Vantu stand-in's
-- player of dev/local/player.json.
INSERT IGNORE INTO pay_main.apps (id, product_id, app_id, channel_id, platform_id, app_key) VALUES
  (1, 5, 504, 1, 1, 'local-dev-key-504-1'),
  (2, 1, 264, 818, 3, 'local-dev-key-264-818');
INSERT IGNORE INTO pay_main.versions (id, game_id, parent_vid, version, is_review, status) VALUES
  (1, 0, 0, '1.0.0', 0, 2);
INSERT IGNORE INTO pay_main.versions_relation (id, vid, app_id, channel_id) VALUES
  (1, 1, 504, 1),
  (2, 1, 264, 818);
INSERT IGNORE INTO pay_ext.user (id, money) VALUES (10001, 0);
