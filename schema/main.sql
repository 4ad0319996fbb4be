-- The main database (section mysql_main): apps and client versions, written by other systems.

-- One app per app and channel (the cache keeps the last row read for a pair).
CREATE TABLE IF NOT EXISTS `apps` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `product_id` BIGINT NOT NULL DEFAULT 0,
  `app_id` BIGINT NOT NULL DEFAULT 0,
  `channel_id` BIGINT NOT NULL DEFAULT 0,
  `platform_id` BIGINT NOT NULL DEFAULT 0,
  `app_key` VARCHAR(128) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_app_channel` (`app_id`, `channel_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Client versions; a version takes part when game_id = 0, parent_vid = 0 and status > 1.
CREATE TABLE IF NOT EXISTS `versions` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `game_id` BIGINT NOT NULL DEFAULT 0,
  `parent_vid` BIGINT NOT NULL DEFAULT 0,
  `version` VARCHAR(32) NOT NULL DEFAULT '',
  `is_review` BIGINT NOT NULL DEFAULT 0,
  `status` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_game_parent_status` (`game_id`, `parent_vid`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Which app and channel a version belongs to.
CREATE TABLE IF NOT EXISTS `versions_relation` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `vid` BIGINT NOT NULL DEFAULT 0,
  `app_id` BIGINT NOT NULL DEFAULT 0,
  `channel_id` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_vid` (`vid`),
  KEY `idx_app_channel` (`app_id`, `channel_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
