// The built-in copy of the template service's catalogue: every template in
// matching order, with its category, the placeholder names its page holds
// (sorted) and its lower-case search tags; and the curated groups by purpose.

export interface CatalogueTemplate {
  readonly category: string;
  readonly variables: readonly string[];
  readonly tags: readonly string[];
}

export const TEMPLATE_CATALOGUE: Readonly<Record<string, CatalogueTemplate>> = {
  "hello-world-minimal": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["hello-world", "hello", "world", "html5", "popup", "alert", "minimal", "simple", "demo", "single-page", "toast"],
  },
  "restaurant-booking": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TAGLINE", "TITLE"],
    tags: ["restaurant", "menu", "reservation", "booking", "food", "dining"],
  },
  "html5-canvas-game-starter": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["html5", "canvas", "game", "starter", "javascript", "2d"],
  },
  "legal-firm-professional": {
    category: "business",
    variables: [
      "ADDRESS", "ATTORNEY_1_NAME", "ATTORNEY_1_ROLE", "ATTORNEY_2_NAME", "ATTORNEY_2_ROLE",
      "ATTORNEY_3_NAME", "ATTORNEY_3_ROLE", "COMPANY_NAME", "CTA_PRIMARY", "EMAIL", "PHONE",
      "PRACTICE_AREA_1_DESC", "PRACTICE_AREA_1_TITLE", "PRACTICE_AREA_2_DESC", "PRACTICE_AREA_2_TITLE",
      "PRACTICE_AREA_3_DESC", "PRACTICE_AREA_3_TITLE", "PRACTICE_AREA_4_DESC", "PRACTICE_AREA_4_TITLE",
      "TAGLINE", "TITLE",
    ],
    tags: ["legal", "firm", "professional", "law-firm", "attorney", "lawyer", "consultation"],
  },
  "medical-clinic": {
    category: "business",
    variables: [
      "ADDRESS", "CLINIC_SERVICE_1_DESC", "CLINIC_SERVICE_1_TITLE", "CLINIC_SERVICE_2_DESC",
      "CLINIC_SERVICE_2_TITLE", "CLINIC_SERVICE_3_DESC", "CLINIC_SERVICE_3_TITLE", "CLINIC_SERVICE_4_DESC",
      "CLINIC_SERVICE_4_TITLE", "COMPANY_NAME", "DOCTOR_1_NAME", "DOCTOR_1_SPECIALTY", "DOCTOR_2_NAME",
      "DOCTOR_2_SPECIALTY", "DOCTOR_3_NAME", "DOCTOR_3_SPECIALTY", "EMAIL", "HOURS_WEEKDAY", "HOURS_WEEKEND",
      "PHONE", "TAGLINE", "TITLE",
    ],
    tags: ["medical", "clinic", "healthcare", "doctor", "appointments", "patients", "wellness", "business", "company"],
  },
  "real-estate-listing": {
    category: "business",
    variables: [
      "AGENT_EMAIL", "AGENT_NAME", "AGENT_PHONE", "COMPANY_NAME", "HEADLINE", "LISTING_1_AREA",
      "LISTING_1_BATHS", "LISTING_1_BEDS", "LISTING_1_IMAGE", "LISTING_1_PRICE", "LISTING_1_TITLE",
      "LISTING_2_AREA", "LISTING_2_BATHS", "LISTING_2_BEDS", "LISTING_2_IMAGE", "LISTING_2_PRICE",
      "LISTING_2_TITLE", "LISTING_3_AREA", "LISTING_3_BATHS", "LISTING_3_BEDS", "LISTING_3_IMAGE",
      "LISTING_3_PRICE", "LISTING_3_TITLE", "TITLE",
    ],
    tags: ["listing", "real-estate", "property", "listings", "realtor", "homes", "housing"],
  },
  "api-docs-developer": {
    category: "blogs",
    variables: ["COMPANY_NAME", "DESCRIPTION", "TITLE"],
    tags: ["api", "docs", "documentation", "developer", "rest", "sdk", "reference"],
  },
  "auth-login-signup": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["auth", "login", "signup", "register", "oauth", "password", "account"],
  },
  "waitlist-coming-soon": {
    category: "funnels",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["waitlist", "coming-soon", "launch", "email", "countdown", "notify"],
  },
  "saas-startup-hero": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TAGLINE", "TITLE"],
    tags: ["saas", "startup", "hero", "cloud", "software", "b2b", "modern"],
  },
  "mobile-app-landing": {
    category: "landing-pages",
    variables: [
      "APP_STORE_URL", "COMPANY_NAME", "CTA_PRIMARY", "FEATURE_1_DESC", "FEATURE_1_TITLE", "FEATURE_2_DESC",
      "FEATURE_2_TITLE", "FEATURE_3_DESC", "FEATURE_3_TITLE", "FEATURE_4_DESC", "FEATURE_4_TITLE", "HEADLINE",
      "PLAY_STORE_URL", "SCREENSHOT_1_URL", "SCREENSHOT_2_URL", "SCREENSHOT_3_URL", "SCREENSHOT_4_URL",
      "SCREENSHOT_5_URL", "TITLE",
    ],
    tags: ["mobile", "mobile-app", "app-store", "iphone", "android", "download"],
  },
  "company-newsroom": {
    category: "blogs",
    variables: [
      "COMPANY_NAME", "NEWS_1_DATE", "NEWS_1_EXCERPT", "NEWS_1_TITLE", "NEWS_2_DATE", "NEWS_2_EXCERPT",
      "NEWS_2_TITLE", "NEWS_3_DATE", "NEWS_3_EXCERPT", "NEWS_3_TITLE", "PRESS_EMAIL", "TAGLINE", "TITLE",
    ],
    tags: ["company", "newsroom", "press", "press-release", "news", "media-kit", "announcements", "blog"],
  },
  "creative-portfolio-blog": {
    category: "blogs",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["creative", "portfolio", "blog", "designer", "artist", "journal", "articles"],
  },
  "developer-devlog": {
    category: "blogs",
    variables: [
      "AUTHOR_NAME", "COMPANY_NAME", "DESCRIPTION", "DEVLOG_1_DATE", "DEVLOG_1_SUMMARY", "DEVLOG_1_TITLE",
      "DEVLOG_2_DATE", "DEVLOG_2_SUMMARY", "DEVLOG_2_TITLE", "DEVLOG_3_DATE", "DEVLOG_3_SUMMARY",
      "DEVLOG_3_TITLE", "TITLE",
    ],
    tags: ["developer", "devlog", "engineering", "progress-log", "coding", "build-log", "blog", "articles"],
  },
  "enterprise-knowledge-base": {
    category: "blogs",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["enterprise", "knowledge", "knowledge-base", "help-center", "wiki", "faq"],
  },
  "industry-insights-hub": {
    category: "blogs",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["industry", "insights", "hub", "research", "reports", "thought-leadership", "blog"],
  },
  "minimalist-editorial-digest": {
    category: "blogs",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["minimalist", "editorial", "digest", "newsletter", "typography", "blog", "articles", "posts", "content"],
  },
  "modern-blog-magazine": {
    category: "blogs",
    variables: [
      "ARTICLE_1_AUTHOR", "ARTICLE_1_CATEGORY", "ARTICLE_1_EXCERPT", "ARTICLE_1_TITLE", "ARTICLE_2_AUTHOR",
      "ARTICLE_2_CATEGORY", "ARTICLE_2_EXCERPT", "ARTICLE_2_TITLE", "ARTICLE_3_AUTHOR", "ARTICLE_3_CATEGORY",
      "ARTICLE_3_EXCERPT", "ARTICLE_3_TITLE", "ARTICLE_4_AUTHOR", "ARTICLE_4_CATEGORY", "ARTICLE_4_EXCERPT",
      "ARTICLE_4_TITLE", "COMPANY_NAME", "TAGLINE", "TITLE",
    ],
    tags: ["magazine", "editorial", "lookbook", "modern", "blog", "columns", "featured-posts"],
  },
  "nebula-thoughtstream": {
    category: "blogs",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["nebula", "thoughtstream", "thoughts", "stream", "space-theme", "microblog"],
  },
  "personal-memoir-blog": {
    category: "blogs",
    variables: [
      "AUTHOR_BIO", "AUTHOR_NAME", "CHAPTER_1_EXCERPT", "CHAPTER_1_TITLE", "CHAPTER_2_EXCERPT",
      "CHAPTER_2_TITLE", "CHAPTER_3_EXCERPT", "CHAPTER_3_TITLE", "COMPANY_NAME", "TITLE",
    ],
    tags: ["personal", "memoir", "blog", "storytelling", "life-story", "diary", "articles", "posts"],
  },
  "quantum-blog-orbital": {
    category: "blogs",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["quantum", "blog", "orbital", "space-theme", "science", "articles", "posts", "content", "writing"],
  },
  "stellar-synthesis-journal": {
    category: "blogs",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["stellar", "synthesis", "journal", "space-theme", "essays", "blog", "articles"],
  },
  "technical-release-changelog": {
    category: "blogs",
    variables: [
      "CHANGELOG_URL", "COMPANY_NAME", "DESCRIPTION", "RELEASE_1_DATE", "RELEASE_1_NOTES",
      "RELEASE_1_VERSION", "RELEASE_2_DATE", "RELEASE_2_NOTES", "RELEASE_2_VERSION", "RELEASE_3_DATE",
      "RELEASE_3_NOTES", "RELEASE_3_VERSION", "RELEASE_4_DATE", "RELEASE_4_NOTES", "RELEASE_4_VERSION",
      "RELEASE_5_DATE", "RELEASE_5_NOTES", "RELEASE_5_VERSION", "TITLE",
    ],
    tags: ["technical", "release", "changelog", "release-notes", "versions", "updates"],
  },
  "chatbot-burgermenu-futuristic-cyber": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "burger-menu", "mobile-menu", "futuristic", "cyber", "neon", "dark-theme", "glow"],
  },
  "chatbot-burgermenu-modern-clean": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "burger-menu", "mobile-menu", "modern", "clean", "light-theme", "whitespace"],
  },
  "chatbot-burgermenu-professional-business": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "burger-menu", "mobile-menu", "professional", "business", "corporate", "trustworthy", "formal"],
  },
  "chatbot-fullscreen-futuristic-cyber": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "fullscreen", "immersive", "futuristic", "cyber", "neon"],
  },
  "chatbot-fullscreen-modern-clean": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "fullscreen", "immersive", "modern", "clean", "light-theme", "whitespace"],
  },
  "chatbot-fullscreen-professional-business": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "fullscreen", "immersive", "professional", "business", "corporate", "trustworthy", "formal", "chat"],
  },
  "chatbot-futuristic-cyber": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi"],
  },
  "chatbot-modern-clean": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "modern", "clean", "light-theme", "whitespace", "flat-design"],
  },
  "chatbot-professional-business": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "professional", "business", "corporate", "trustworthy", "formal", "chat", "assistant"],
  },
  "chatbot-sidebar-futuristic-cyber": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "sidebar", "docked", "futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi", "chat"],
  },
  "chatbot-sidebar-modern-clean": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "sidebar", "docked", "modern", "clean", "light-theme", "whitespace"],
  },
  "chatbot-sidebar-professional-business": {
    category: "chatbots",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["chatbot", "sidebar", "docked", "professional", "business", "corporate"],
  },
  "command-palette-dev-business": {
    category: "business",
    variables: [
      "COMMAND_1_LABEL", "COMMAND_1_SHORTCUT", "COMMAND_2_LABEL", "COMMAND_2_SHORTCUT", "COMMAND_3_LABEL",
      "COMMAND_3_SHORTCUT", "COMMAND_4_LABEL", "COMMAND_4_SHORTCUT", "COMMAND_5_LABEL", "COMMAND_5_SHORTCUT",
      "COMMAND_6_LABEL", "COMMAND_6_SHORTCUT", "COMPANY_NAME", "TAGLINE", "TITLE",
    ],
    tags: ["command", "palette", "developer-tools", "business", "command-palette", "keyboard", "shortcuts", "productivity"],
  },
  "comprehensive-business-corporate": {
    category: "business",
    variables: [
      "ABOUT_TEXT", "ABOUT_TITLE", "ADDRESS", "COMPANY_NAME", "CTA_HEADING", "CTA_PRIMARY", "CTA_SECONDARY",
      "CTA_URL", "DESCRIPTION", "EMAIL", "FAQ_1_ANSWER", "FAQ_1_QUESTION", "FAQ_2_ANSWER", "FAQ_2_QUESTION",
      "FAQ_3_ANSWER", "FAQ_3_QUESTION", "FAQ_4_ANSWER", "FAQ_4_QUESTION", "HEADLINE", "HERO_IMAGE",
      "LOGO_URL", "MISSION_STATEMENT", "NEWSLETTER_TEXT", "PHONE", "SERVICE_1_DESC", "SERVICE_1_TITLE",
      "SERVICE_2_DESC", "SERVICE_2_TITLE", "SERVICE_3_DESC", "SERVICE_3_TITLE", "SERVICE_4_DESC",
      "SERVICE_4_TITLE", "SERVICE_5_DESC", "SERVICE_5_TITLE", "SERVICE_6_DESC", "SERVICE_6_TITLE",
      "STAT_1_LABEL", "STAT_1_VALUE", "STAT_2_LABEL", "STAT_2_VALUE", "STAT_3_LABEL", "STAT_3_VALUE",
      "STAT_4_LABEL", "STAT_4_VALUE", "TAGLINE", "TEAM_MEMBER_1_NAME", "TEAM_MEMBER_1_ROLE",
      "TEAM_MEMBER_2_NAME", "TEAM_MEMBER_2_ROLE", "TEAM_MEMBER_3_NAME", "TEAM_MEMBER_3_ROLE",
      "TEAM_MEMBER_4_NAME", "TEAM_MEMBER_4_ROLE", "TESTIMONIAL_1_NAME", "TESTIMONIAL_1_QUOTE",
      "TESTIMONIAL_1_ROLE", "TESTIMONIAL_2_NAME", "TESTIMONIAL_2_QUOTE", "TESTIMONIAL_2_ROLE",
      "TESTIMONIAL_3_NAME", "TESTIMONIAL_3_QUOTE", "TESTIMONIAL_3_ROLE", "TITLE", "VISION_STATEMENT", "YEAR",
    ],
    tags: ["comprehensive", "business", "corporate", "enterprise", "multi-section", "company-profile", "company"],
  },
  "dock-nav-macos-business": {
    category: "business",
    variables: [
      "COMPANY_NAME", "DOCK_ITEM_1_LABEL", "DOCK_ITEM_1_URL", "DOCK_ITEM_2_LABEL", "DOCK_ITEM_2_URL",
      "DOCK_ITEM_3_LABEL", "DOCK_ITEM_3_URL", "DOCK_ITEM_4_LABEL", "DOCK_ITEM_4_URL", "DOCK_ITEM_5_LABEL",
      "DOCK_ITEM_5_URL", "DOCK_ITEM_6_LABEL", "DOCK_ITEM_6_URL", "TAGLINE", "TITLE",
    ],
    tags: ["dock", "navigation", "macos-dock", "business", "desktop-style", "corporate", "professional", "company"],
  },
  "funnel-leadmagnet-futuristic-cyber": {
    category: "funnels",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["funnel", "lead-magnet", "free-download", "ebook", "futuristic", "cyber", "neon"],
  },
  "funnel-leadmagnet-modern-clean": {
    category: "funnels",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["funnel", "lead-magnet", "free-download", "ebook", "modern", "clean", "light-theme", "whitespace"],
  },
  "funnel-leadmagnet-professional-business": {
    category: "funnels",
    variables: [
      "BENEFIT_1_TEXT", "BENEFIT_2_TEXT", "BENEFIT_3_TEXT", "BENEFIT_4_TEXT", "COMPANY_NAME", "CTA_PRIMARY",
      "HEADLINE", "LEAD_MAGNET_DESC", "LEAD_MAGNET_TITLE", "TITLE",
    ],
    tags: ["funnel", "lead-magnet", "free-download", "ebook", "professional", "business", "corporate", "trustworthy", "formal", "conversion"],
  },
  "funnel-vsl-futuristic-cyber": {
    category: "funnels",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["funnel", "video-sales-letter", "video", "sales-video", "futuristic", "cyber", "neon", "dark-theme"],
  },
  "funnel-vsl-modern-clean": {
    category: "funnels",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["funnel", "video-sales-letter", "video", "sales-video", "modern", "clean"],
  },
  "funnel-vsl-professional-business": {
    category: "funnels",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "HEADLINE", "PROOF_1_NAME", "PROOF_1_QUOTE", "PROOF_2_NAME",
      "PROOF_2_QUOTE", "PROOF_3_NAME", "PROOF_3_QUOTE", "TITLE", "VIDEO_URL",
    ],
    tags: ["funnel", "video-sales-letter", "video", "sales-video", "professional", "business", "corporate", "trustworthy", "formal"],
  },
  "funnel-webinar-futuristic-cyber": {
    category: "funnels",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["funnel", "webinar", "live-event", "registration", "futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi", "conversion"],
  },
  "funnel-webinar-modern-clean": {
    category: "funnels",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["funnel", "webinar", "live-event", "registration", "modern", "clean", "light-theme", "whitespace"],
  },
  "funnel-webinar-professional-business": {
    category: "funnels",
    variables: [
      "AGENDA_1_TITLE", "AGENDA_2_TITLE", "AGENDA_3_TITLE", "AGENDA_4_TITLE", "COMPANY_NAME", "CTA_PRIMARY",
      "HEADLINE", "HOST_BIO", "HOST_NAME", "TITLE", "WEBINAR_DATE", "WEBINAR_TIME",
    ],
    tags: ["funnel", "webinar", "live-event", "registration", "professional", "business", "corporate"],
  },
  "linktree-futuristic-cyber": {
    category: "linktree",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["linktree", "futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi", "link-in-bio", "links"],
  },
  "linktree-modern-clean": {
    category: "linktree",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["linktree", "modern", "clean", "light-theme", "whitespace", "flat-design", "link-in-bio", "links"],
  },
  "linktree-professional-business": {
    category: "linktree",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["linktree", "professional", "business", "corporate", "trustworthy", "formal", "link-in-bio", "links", "social-links"],
  },
  "nebula-enterprise": {
    category: "business",
    variables: [
      "CLIENT_1_NAME", "CLIENT_2_NAME", "CLIENT_3_NAME", "CLIENT_4_NAME", "CLIENT_5_NAME", "COMPANY_NAME",
      "CTA_PRIMARY", "CTA_SECONDARY", "ENTERPRISE_STAT_1_LABEL", "ENTERPRISE_STAT_1_VALUE",
      "ENTERPRISE_STAT_2_LABEL", "ENTERPRISE_STAT_2_VALUE", "ENTERPRISE_STAT_3_LABEL",
      "ENTERPRISE_STAT_3_VALUE", "FEATURE_1_DESC", "FEATURE_1_TITLE", "FEATURE_2_DESC", "FEATURE_2_TITLE",
      "FEATURE_3_DESC", "FEATURE_3_TITLE", "FEATURE_4_DESC", "FEATURE_4_TITLE", "FEATURE_5_DESC",
      "FEATURE_5_TITLE", "FEATURE_6_DESC", "FEATURE_6_TITLE", "HEADLINE", "TAGLINE", "TITLE",
    ],
    tags: ["nebula", "enterprise", "space-theme", "b2b-platform", "business", "company", "corporate"],
  },
  "profile-futuristic-cyber": {
    category: "profile",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["profile", "futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi", "personal-brand"],
  },
  "profile-modern-clean": {
    category: "profile",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["profile", "modern", "clean", "light-theme", "whitespace", "flat-design", "personal-brand", "bio", "resume", "about-me"],
  },
  "profile-professional-business": {
    category: "profile",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["profile", "professional", "business", "corporate", "trustworthy", "formal", "personal-brand", "bio"],
  },
  "radial-nav-quantum-business": {
    category: "business",
    variables: [
      "COMPANY_NAME", "HEADLINE", "RADIAL_NAV_1_LABEL", "RADIAL_NAV_1_URL", "RADIAL_NAV_2_LABEL",
      "RADIAL_NAV_2_URL", "RADIAL_NAV_3_LABEL", "RADIAL_NAV_3_URL", "RADIAL_NAV_4_LABEL", "RADIAL_NAV_4_URL",
      "RADIAL_NAV_5_LABEL", "RADIAL_NAV_5_URL", "RADIAL_NAV_6_LABEL", "RADIAL_NAV_6_URL", "TITLE",
    ],
    tags: ["radial", "navigation", "quantum", "business", "radial-menu", "circular"],
  },
  "sales-funnel-futuristic-cyber": {
    category: "funnels",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["sales-funnel", "checkout", "sales", "funnel", "futuristic", "cyber", "neon", "dark-theme", "glow"],
  },
  "sales-funnel-modern-clean": {
    category: "funnels",
    variables: [
      "COMPANY_NAME", "CTA_TEXT", "GUARANTEE_TEXT", "HEADLINE", "ORDER_BUMP_1_PRICE", "ORDER_BUMP_1_TITLE",
      "ORDER_BUMP_2_PRICE", "ORDER_BUMP_2_TITLE", "PRICE", "TITLE",
    ],
    tags: ["sales-funnel", "checkout", "sales", "funnel", "modern", "clean", "light-theme", "whitespace", "flat-design", "conversion", "lead-generation"],
  },
  "sales-funnel-professional-business": {
    category: "funnels",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["sales-funnel", "checkout", "sales", "funnel", "professional", "business", "corporate", "trustworthy"],
  },
  "side-rail-nav-business": {
    category: "business",
    variables: [
      "COMPANY_NAME", "HEADLINE", "RAIL_SECTION_1_BODY", "RAIL_SECTION_1_TITLE", "RAIL_SECTION_2_BODY",
      "RAIL_SECTION_2_TITLE", "RAIL_SECTION_3_BODY", "RAIL_SECTION_3_TITLE", "RAIL_SECTION_4_BODY",
      "RAIL_SECTION_4_TITLE", "RAIL_SECTION_5_BODY", "RAIL_SECTION_5_TITLE", "TITLE",
    ],
    tags: ["rail", "navigation", "business", "side-rail", "sidebar", "sections", "corporate"],
  },
  "charity-gala-event": {
    category: "charity",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "EVENT_DATE", "EVENT_VENUE", "GALA_PROGRAM_1_ITEM",
      "GALA_PROGRAM_1_TIME", "GALA_PROGRAM_2_ITEM", "GALA_PROGRAM_2_TIME", "GALA_PROGRAM_3_ITEM",
      "GALA_PROGRAM_3_TIME", "GALA_PROGRAM_4_ITEM", "GALA_PROGRAM_4_TIME", "SPONSOR_1_NAME", "SPONSOR_2_NAME",
      "SPONSOR_3_NAME", "SPONSOR_4_NAME", "TICKET_PRICE", "TITLE",
    ],
    tags: ["charity", "gala", "event", "tickets", "sponsors", "evening", "nonprofit", "donation", "fundraising"],
  },
  "donation-focused-modern": {
    category: "charity",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "DONATION_TIER_1_AMOUNT", "DONATION_TIER_1_LABEL",
      "DONATION_TIER_2_AMOUNT", "DONATION_TIER_2_LABEL", "DONATION_TIER_3_AMOUNT", "DONATION_TIER_3_LABEL",
      "IMPACT_STAT_1_LABEL", "IMPACT_STAT_1_VALUE", "IMPACT_STAT_2_LABEL", "IMPACT_STAT_2_VALUE",
      "IMPACT_STAT_3_LABEL", "IMPACT_STAT_3_VALUE", "TAGLINE", "TITLE",
    ],
    tags: ["donation", "focused", "modern", "donate", "giving", "donors", "clean", "light-theme"],
  },
  "floating-orb-charity-impact": {
    category: "charity",
    variables: [
      "COMPANY_NAME", "HEADLINE", "IMPACT_1_DESC", "IMPACT_1_TITLE", "IMPACT_1_VALUE", "IMPACT_2_DESC",
      "IMPACT_2_TITLE", "IMPACT_2_VALUE", "IMPACT_3_DESC", "IMPACT_3_TITLE", "IMPACT_3_VALUE",
      "IMPACT_4_DESC", "IMPACT_4_TITLE", "IMPACT_4_VALUE", "MISSION_STATEMENT", "TITLE",
    ],
    tags: ["floating", "orb", "charity", "impact", "animated", "nonprofit", "donation", "fundraising", "good-cause"],
  },
  "fundraising-campaign": {
    category: "charity",
    variables: [
      "CAMPAIGN_END_DATE", "COMPANY_NAME", "CTA_PRIMARY", "DONOR_COUNT", "GOAL_AMOUNT", "RAISED_AMOUNT",
      "STORY_TEXT", "TITLE", "UPDATE_1_DATE", "UPDATE_1_TEXT", "UPDATE_2_DATE", "UPDATE_2_TEXT",
      "UPDATE_3_DATE", "UPDATE_3_TEXT",
    ],
    tags: ["fundraising", "campaign", "goal", "progress-bar", "crowdfunding", "charity", "nonprofit"],
  },
  "impact-showcase": {
    category: "charity",
    variables: [
      "COMPANY_NAME", "DESCRIPTION", "HEADLINE", "PROJECT_1_DESC", "PROJECT_1_IMAGE", "PROJECT_1_TITLE",
      "PROJECT_2_DESC", "PROJECT_2_IMAGE", "PROJECT_2_TITLE", "PROJECT_3_DESC", "PROJECT_3_IMAGE",
      "PROJECT_3_TITLE", "PROJECT_4_DESC", "PROJECT_4_IMAGE", "PROJECT_4_TITLE", "TITLE",
    ],
    tags: ["impact", "showcase", "projects", "results", "stories", "charity", "nonprofit", "donation"],
  },
  "volunteer-signup": {
    category: "charity",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "EMAIL", "PHONE", "TITLE", "VOLUNTEER_ROLE_1_COMMITMENT",
      "VOLUNTEER_ROLE_1_DESC", "VOLUNTEER_ROLE_1_TITLE", "VOLUNTEER_ROLE_2_COMMITMENT",
      "VOLUNTEER_ROLE_2_DESC", "VOLUNTEER_ROLE_2_TITLE", "VOLUNTEER_ROLE_3_COMMITMENT",
      "VOLUNTEER_ROLE_3_DESC", "VOLUNTEER_ROLE_3_TITLE",
    ],
    tags: ["volunteer", "signup", "helpers", "shifts", "get-involved", "charity", "nonprofit", "donation", "fundraising", "good-cause"],
  },
  "quantum-chat-orbital": {
    category: "chatbots",
    variables: ["ASSISTANT_NAME", "COMPANY_NAME", "QUICK_REPLY_1_TEXT", "QUICK_REPLY_2_TEXT", "QUICK_REPLY_3_TEXT", "QUICK_REPLY_4_TEXT", "TITLE", "WELCOME_MESSAGE"],
    tags: ["quantum", "chat", "orbital", "space-theme", "ai-chat", "chatbot", "assistant", "conversation"],
  },
  "celestial-command-dashboard": {
    category: "dashboards",
    variables: [
      "COMMAND_MODULE_1_NAME", "COMMAND_MODULE_1_STATUS", "COMMAND_MODULE_2_NAME", "COMMAND_MODULE_2_STATUS",
      "COMMAND_MODULE_3_NAME", "COMMAND_MODULE_3_STATUS", "COMMAND_MODULE_4_NAME", "COMMAND_MODULE_4_STATUS",
      "COMPANY_NAME", "HERO_SUBTITLE", "HERO_TITLE", "TITLE",
    ],
    tags: ["celestial", "command", "dashboard", "command-center", "mission-control", "space-theme"],
  },
  "futuristic-cyber": {
    category: "dashboards",
    variables: [
      "COMPANY_NAME", "OPERATOR_NAME", "SYSTEM_1_LOAD", "SYSTEM_1_NAME", "SYSTEM_1_STATUS", "SYSTEM_2_LOAD",
      "SYSTEM_2_NAME", "SYSTEM_2_STATUS", "SYSTEM_3_LOAD", "SYSTEM_3_NAME", "SYSTEM_3_STATUS",
      "SYSTEM_4_LOAD", "SYSTEM_4_NAME", "SYSTEM_4_STATUS", "TITLE",
    ],
    tags: ["futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi", "dashboard", "admin", "analytics"],
  },
  "modern-clean": {
    category: "dashboards",
    variables: [
      "COMPANY_NAME", "METRIC_1_CHANGE", "METRIC_1_LABEL", "METRIC_1_VALUE", "METRIC_2_CHANGE",
      "METRIC_2_LABEL", "METRIC_2_VALUE", "METRIC_3_CHANGE", "METRIC_3_LABEL", "METRIC_3_VALUE",
      "METRIC_4_CHANGE", "METRIC_4_LABEL", "METRIC_4_VALUE", "REPORT_PERIOD", "TITLE",
    ],
    tags: ["modern", "clean", "light-theme", "whitespace", "flat-design", "dashboard", "admin", "analytics", "metrics", "charts", "panel"],
  },
  "professional-business": {
    category: "dashboards",
    variables: [
      "COMPANY_NAME", "KPI_1_LABEL", "KPI_1_TARGET", "KPI_1_VALUE", "KPI_2_LABEL", "KPI_2_TARGET",
      "KPI_2_VALUE", "KPI_3_LABEL", "KPI_3_TARGET", "KPI_3_VALUE", "KPI_4_LABEL", "KPI_4_TARGET",
      "KPI_4_VALUE", "REPORT_PERIOD", "TITLE", "YEAR",
    ],
    tags: ["professional", "business", "corporate", "trustworthy", "formal", "dashboard", "admin", "analytics"],
  },
  "aether-marketplace": {
    category: "ecommerce",
    variables: [
      "COMPANY_NAME", "CTA_TEXT", "HERO_SUBTITLE", "HERO_TITLE", "PRODUCT_1_IMAGE", "PRODUCT_1_NAME",
      "PRODUCT_1_PRICE", "PRODUCT_2_IMAGE", "PRODUCT_2_NAME", "PRODUCT_2_PRICE", "PRODUCT_3_IMAGE",
      "PRODUCT_3_NAME", "PRODUCT_3_PRICE", "PRODUCT_4_IMAGE", "PRODUCT_4_NAME", "PRODUCT_4_PRICE", "TITLE",
      "VENDOR_1_NAME", "VENDOR_2_NAME", "VENDOR_3_NAME",
    ],
    tags: ["aether", "marketplace", "vendors", "multi-vendor", "ecommerce", "shop", "store"],
  },
  "product-comparison-business": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "comparison", "versus", "specs", "business", "corporate", "professional", "ecommerce", "shop"],
  },
  "product-comparison-cyber": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "comparison", "versus", "specs", "cyber", "neon", "dark-theme", "ecommerce"],
  },
  "product-comparison-modern": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "comparison", "versus", "specs", "modern", "clean", "light-theme", "ecommerce", "shop"],
  },
  "product-comparison-table": {
    category: "ecommerce",
    variables: [
      "COMPANY_NAME", "COMPARE_PLAN_1_FEATURE_1", "COMPARE_PLAN_1_FEATURE_2", "COMPARE_PLAN_1_FEATURE_3",
      "COMPARE_PLAN_1_NAME", "COMPARE_PLAN_1_PRICE", "COMPARE_PLAN_2_FEATURE_1", "COMPARE_PLAN_2_FEATURE_2",
      "COMPARE_PLAN_2_FEATURE_3", "COMPARE_PLAN_2_NAME", "COMPARE_PLAN_2_PRICE", "COMPARE_PLAN_3_FEATURE_1",
      "COMPARE_PLAN_3_FEATURE_2", "COMPARE_PLAN_3_FEATURE_3", "COMPARE_PLAN_3_NAME", "COMPARE_PLAN_3_PRICE",
      "CTA_PRIMARY", "TITLE",
    ],
    tags: ["product", "comparison", "versus", "specs", "table", "comparison-table", "ecommerce"],
  },
  "product-grid-shop-business": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "product-grid", "catalog", "shop", "grid", "business", "corporate", "professional"],
  },
  "product-grid-shop-cyber": {
    category: "ecommerce",
    variables: [
      "BRAND_NAME", "COMPANY_NAME", "CTA_PRIMARY", "PRODUCT_1_NAME", "PRODUCT_1_PRICE", "PRODUCT_2_NAME",
      "PRODUCT_2_PRICE", "PRODUCT_3_NAME", "PRODUCT_3_PRICE", "PRODUCT_4_NAME", "PRODUCT_4_PRICE",
      "PRODUCT_5_NAME", "PRODUCT_5_PRICE", "PRODUCT_6_NAME", "PRODUCT_6_PRICE", "TITLE",
    ],
    tags: ["product", "product-grid", "catalog", "shop", "grid", "cyber", "neon", "dark-theme", "ecommerce", "store"],
  },
  "product-grid-shop": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "product-grid", "catalog", "shop", "grid", "ecommerce", "store", "cart"],
  },
  "product-magazine-editorial-business": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "magazine", "editorial", "lookbook", "business", "corporate"],
  },
  "product-magazine-editorial-cyber": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "magazine", "editorial", "lookbook", "cyber", "neon", "dark-theme", "ecommerce", "shop"],
  },
  "product-magazine-editorial": {
    category: "ecommerce",
    variables: [
      "BRAND_NAME", "COMPANY_NAME", "EDITORIAL_STORY_1_PRICE", "EDITORIAL_STORY_1_PRODUCT",
      "EDITORIAL_STORY_1_TITLE", "EDITORIAL_STORY_2_PRICE", "EDITORIAL_STORY_2_PRODUCT",
      "EDITORIAL_STORY_2_TITLE", "EDITORIAL_STORY_3_PRICE", "EDITORIAL_STORY_3_PRODUCT",
      "EDITORIAL_STORY_3_TITLE", "HEADLINE", "TITLE",
    ],
    tags: ["product", "magazine", "editorial", "lookbook", "ecommerce", "shop", "store", "cart", "retail", "checkout"],
  },
  "product-page-futuristic-cyber": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "product-page", "product-detail", "futuristic", "cyber", "neon", "dark-theme", "glow"],
  },
  "product-page-minimal-single-column-business": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "product-page", "product-detail", "minimalist", "single-column", "minimal", "business"],
  },
  "product-page-minimal-single-column-cyber": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "product-page", "product-detail", "minimalist", "single-column", "minimal", "cyber", "neon", "dark-theme"],
  },
  "product-page-minimal-single-column": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "product-page", "product-detail", "minimalist", "single-column", "minimal", "ecommerce", "shop"],
  },
  "product-page-modern-clean": {
    category: "ecommerce",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["product", "product-page", "product-detail", "modern", "clean", "light-theme", "whitespace", "flat-design", "ecommerce"],
  },
  "product-page-professional-business": {
    category: "ecommerce",
    variables: [
      "BRAND_NAME", "COMPANY_NAME", "CTA_PRIMARY", "PRODUCT_DESCRIPTION", "PRODUCT_NAME", "PRODUCT_PRICE",
      "PRODUCT_SPEC_1_LABEL", "PRODUCT_SPEC_1_VALUE", "PRODUCT_SPEC_2_LABEL", "PRODUCT_SPEC_2_VALUE",
      "PRODUCT_SPEC_3_LABEL", "PRODUCT_SPEC_3_VALUE", "PRODUCT_SPEC_4_LABEL", "PRODUCT_SPEC_4_VALUE",
      "REVIEW_1_NAME", "REVIEW_1_RATING", "REVIEW_1_TEXT", "REVIEW_2_NAME", "REVIEW_2_RATING",
      "REVIEW_2_TEXT", "REVIEW_3_NAME", "REVIEW_3_RATING", "REVIEW_3_TEXT", "TITLE",
    ],
    tags: ["product", "product-page", "product-detail", "professional", "business", "corporate", "trustworthy"],
  },
  "appointment-scheduler-modern": {
    category: "forms",
    variables: [
      "ADDRESS", "APPOINTMENT_TYPE_1_DURATION", "APPOINTMENT_TYPE_1_NAME", "APPOINTMENT_TYPE_2_DURATION",
      "APPOINTMENT_TYPE_2_NAME", "APPOINTMENT_TYPE_3_DURATION", "APPOINTMENT_TYPE_3_NAME",
      "APPOINTMENT_TYPE_4_DURATION", "APPOINTMENT_TYPE_4_NAME", "COMPANY_NAME", "EMAIL", "PHONE", "TITLE",
    ],
    tags: ["appointment", "scheduler", "modern", "calendar", "booking", "time-slots", "clean", "light-theme"],
  },
  "contact-form-floating-business": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "floating-labels", "floating", "business", "corporate", "professional", "forms", "input", "validation"],
  },
  "contact-form-floating-cyber": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "floating-labels", "floating", "cyber", "neon", "dark-theme", "forms"],
  },
  "contact-form-floating-modern": {
    category: "forms",
    variables: ["COMPANY_NAME", "EMAIL", "PHONE", "TITLE"],
    tags: ["contact", "contact-form", "floating-labels", "floating", "modern", "clean"],
  },
  "contact-form-futuristic-cyber": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi", "forms"],
  },
  "contact-form-inline-business": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "inline", "business", "corporate", "professional", "forms", "input", "validation", "submission", "lead-capture"],
  },
  "contact-form-inline-cyber": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "inline", "cyber", "neon", "dark-theme", "forms", "input"],
  },
  "contact-form-inline-modern": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "inline", "modern", "clean", "light-theme", "forms"],
  },
  "contact-form-modern-clean": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "modern", "clean", "light-theme", "whitespace", "flat-design", "forms", "input"],
  },
  "contact-form-multistep-business": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "multi-step", "wizard", "business", "corporate", "professional", "forms"],
  },
  "contact-form-multistep-cyber": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "multi-step", "wizard", "cyber", "neon", "dark-theme", "forms", "input"],
  },
  "contact-form-multistep-modern": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "multi-step", "wizard", "modern", "clean", "light-theme"],
  },
  "contact-form-professional-business": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["contact", "contact-form", "professional", "business", "corporate", "trustworthy", "formal", "forms"],
  },
  "detailed-inquiry-comprehensive": {
    category: "forms",
    variables: [
      "BUDGET_RANGE_1_LABEL", "BUDGET_RANGE_2_LABEL", "BUDGET_RANGE_3_LABEL", "BUDGET_RANGE_4_LABEL",
      "COMPANY_NAME", "EMAIL", "INQUIRY_TOPIC_1_LABEL", "INQUIRY_TOPIC_2_LABEL", "INQUIRY_TOPIC_3_LABEL",
      "INQUIRY_TOPIC_4_LABEL", "INQUIRY_TOPIC_5_LABEL", "PHONE", "TITLE",
    ],
    tags: ["detailed", "inquiry", "comprehensive", "questionnaire", "requirements", "quote-request", "forms", "contact-form", "input", "validation"],
  },
  "event-registration-premium": {
    category: "forms",
    variables: [
      "COMPANY_NAME", "EMAIL", "EVENT_DATE", "EVENT_NAME", "EVENT_VENUE", "SPEAKER_1_NAME", "SPEAKER_1_TOPIC",
      "SPEAKER_2_NAME", "SPEAKER_2_TOPIC", "SPEAKER_3_NAME", "SPEAKER_3_TOPIC", "TICKET_TIER_1_NAME",
      "TICKET_TIER_1_PERKS", "TICKET_TIER_1_PRICE", "TICKET_TIER_2_NAME", "TICKET_TIER_2_PERKS",
      "TICKET_TIER_2_PRICE", "TICKET_TIER_3_NAME", "TICKET_TIER_3_PERKS", "TICKET_TIER_3_PRICE", "TITLE",
    ],
    tags: ["event", "registration", "premium", "tickets", "conference", "rsvp", "forms", "contact-form"],
  },
  "multi-step-contact-wizard": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["multi", "contact", "wizard", "multi-step", "progress", "steps"],
  },
  "restaurant-booking-elegant": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["restaurant", "booking", "elegant", "table-booking", "reservation", "dining", "forms", "contact-form", "input"],
  },
  "service-request-professional": {
    category: "forms",
    variables: [
      "COMPANY_NAME", "EMAIL", "PHONE", "REQUEST_SERVICE_1_NAME", "REQUEST_SERVICE_2_NAME",
      "REQUEST_SERVICE_3_NAME", "REQUEST_SERVICE_4_NAME", "REQUEST_SERVICE_5_NAME", "SLA_TEXT", "TITLE",
    ],
    tags: ["service", "request", "professional", "service-request", "quote", "work-order", "forms", "contact-form", "input", "validation", "submission"],
  },
  "simple-contact-minimal": {
    category: "forms",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["minimalist", "single-column", "simple", "contact", "minimal", "lightweight", "basic", "forms"],
  },
  "support-ticket-helpdesk": {
    category: "forms",
    variables: [
      "COMPANY_NAME", "PRIORITY_LEVEL_1_LABEL", "PRIORITY_LEVEL_2_LABEL", "PRIORITY_LEVEL_3_LABEL",
      "RESPONSE_TIME", "SUPPORT_EMAIL", "TICKET_CATEGORY_1_LABEL", "TICKET_CATEGORY_2_LABEL",
      "TICKET_CATEGORY_3_LABEL", "TICKET_CATEGORY_4_LABEL", "TICKET_CATEGORY_5_LABEL", "TITLE",
    ],
    tags: ["support", "ticket", "helpdesk", "customer-service", "issues", "forms", "contact-form"],
  },
  "helix-business-funnel": {
    category: "funnels",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "CTA_SECONDARY", "FUNNEL_STEP_1_DESC", "FUNNEL_STEP_1_TITLE",
      "FUNNEL_STEP_2_DESC", "FUNNEL_STEP_2_TITLE", "FUNNEL_STEP_3_DESC", "FUNNEL_STEP_3_TITLE",
      "FUNNEL_STEP_4_DESC", "FUNNEL_STEP_4_TITLE", "FUNNEL_STEP_5_DESC", "FUNNEL_STEP_5_TITLE", "HEADLINE",
      "OBJECTION_1_ANSWER", "OBJECTION_1_QUESTION", "OBJECTION_2_ANSWER", "OBJECTION_2_QUESTION",
      "OBJECTION_3_ANSWER", "OBJECTION_3_QUESTION", "SUBHEADLINE", "TITLE",
    ],
    tags: ["helix", "business", "funnel", "sales-funnel", "steps", "conversion", "lead-generation", "sales", "marketing"],
  },
  "gallery-fullscreen-business": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "fullscreen", "immersive", "business", "corporate", "professional", "photos", "images"],
  },
  "gallery-fullscreen-cyber": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "fullscreen", "immersive", "cyber", "neon", "dark-theme", "photos", "images", "portfolio"],
  },
  "gallery-fullscreen-modern": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "fullscreen", "immersive", "modern", "clean", "light-theme", "photos"],
  },
  "gallery-futuristic-cyber": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi", "photos"],
  },
  "gallery-masonry-business": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "masonry", "pinterest-style", "business", "corporate", "professional", "photos", "images", "portfolio", "lightbox"],
  },
  "gallery-masonry-cyber": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "masonry", "pinterest-style", "cyber", "neon", "dark-theme", "photos", "images"],
  },
  "gallery-masonry-modern": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "masonry", "pinterest-style", "modern", "clean", "light-theme"],
  },
  "gallery-modern-clean": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "modern", "clean", "light-theme", "whitespace", "flat-design", "photos", "images", "portfolio"],
  },
  "gallery-professional-business": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "professional", "business", "corporate", "trustworthy", "formal", "photos", "images", "portfolio", "lightbox", "showcase"],
  },
  "gallery-slider-business": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "slider", "carousel", "business", "corporate", "professional", "photos", "images"],
  },
  "gallery-slider-cyber": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "slider", "carousel", "cyber", "neon", "dark-theme", "photos"],
  },
  "gallery-slider-modern": {
    category: "galleries",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gallery", "slider", "carousel", "modern", "clean", "light-theme", "photos", "images", "portfolio"],
  },
  "landing-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-landing", "trailer", "futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi"],
  },
  "landing-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-landing", "trailer", "modern", "clean", "light-theme", "whitespace", "flat-design", "game", "gaming"],
  },
  "landing-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-landing", "trailer", "professional", "business", "corporate", "trustworthy", "formal"],
  },
  "leaderboard-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["leaderboard", "rankings", "futuristic", "cyber", "neon", "dark-theme", "glow", "sci-fi"],
  },
  "leaderboard-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["leaderboard", "rankings", "modern", "clean", "light-theme", "whitespace", "flat-design", "game", "gaming", "arcade"],
  },
  "leaderboard-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["leaderboard", "rankings", "professional", "business", "corporate", "trustworthy", "formal", "game"],
  },
  "nebula-arena-launchpad": {
    category: "gaming",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "GAME_MODE_1_DESC", "GAME_MODE_1_NAME", "GAME_MODE_2_DESC",
      "GAME_MODE_2_NAME", "GAME_MODE_3_DESC", "GAME_MODE_3_NAME", "GAME_MODE_4_DESC", "GAME_MODE_4_NAME",
      "HEADLINE", "PLATFORM_1_NAME", "PLATFORM_2_NAME", "PLATFORM_3_NAME", "RELEASE_DATE", "TITLE",
      "TRAILER_URL",
    ],
    tags: ["nebula", "arena", "launchpad", "esports", "multiplayer", "game"],
  },
  "portal-blocks-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "falling-blocks", "puzzle", "tetromino", "portal", "futuristic", "cyber", "neon"],
  },
  "portal-blocks-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "falling-blocks", "puzzle", "tetromino", "portal", "modern", "clean", "light-theme", "whitespace", "flat-design"],
  },
  "portal-blocks-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "falling-blocks", "puzzle", "tetromino", "portal", "professional", "business"],
  },
  "portal-doom-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "doom-style", "shooter", "fps", "demons", "portal"],
  },
  "portal-doom-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "doom-style", "shooter", "fps", "demons", "portal", "modern", "clean"],
  },
  "portal-doom-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "doom-style", "shooter", "fps", "demons", "portal", "professional"],
  },
  "portal-dungeon-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "dungeon", "rpg", "crawler", "roguelike", "portal", "futuristic", "cyber"],
  },
  "portal-dungeon-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "dungeon", "rpg", "crawler", "roguelike", "portal"],
  },
  "portal-dungeon-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "dungeon", "rpg", "crawler", "roguelike", "portal", "professional"],
  },
  "portal-jumprun-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "jump-and-run", "platformer", "runner", "portal", "futuristic", "cyber", "neon", "dark-theme"],
  },
  "portal-jumprun-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "jump-and-run", "platformer", "runner", "portal", "modern", "clean"],
  },
  "portal-jumprun-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "jump-and-run", "platformer", "runner", "portal"],
  },
  "portal-memory-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "memory-game", "cards", "match-pairs", "portal", "futuristic", "cyber", "neon"],
  },
  "portal-memory-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "memory-game", "cards", "match-pairs", "portal", "modern", "clean", "light-theme", "whitespace", "flat-design"],
  },
  "portal-memory-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "memory-game", "cards", "match-pairs", "portal", "professional", "business"],
  },
  "portal-risk-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "risk-strategy", "strategy", "territory", "conquest", "portal"],
  },
  "portal-risk-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "risk-strategy", "strategy", "territory", "conquest", "portal", "modern", "clean"],
  },
  "portal-risk-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "risk-strategy", "strategy", "territory", "conquest", "portal", "professional"],
  },
  "portal-snake-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "snake", "classic", "grid-game", "portal", "futuristic", "cyber", "neon"],
  },
  "portal-snake-game-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "snake", "classic", "grid-game", "portal", "game"],
  },
  "portal-snake-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "snake", "classic", "grid-game", "portal", "professional", "business"],
  },
  "portal-spaceinvaders-futuristic-cyber": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "space-invaders", "shooter", "aliens", "portal", "futuristic", "cyber", "neon", "dark-theme"],
  },
  "portal-spaceinvaders-modern-clean": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "space-invaders", "shooter", "aliens", "portal", "modern", "clean"],
  },
  "portal-spaceinvaders-professional-business": {
    category: "gaming",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["game-portal", "mini-games", "space-invaders", "shooter", "aliens", "portal"],
  },
  "about-team-showcase": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "DESCRIPTION", "HEADLINE", "TEAM_MEMBER_1_BIO", "TEAM_MEMBER_1_NAME",
      "TEAM_MEMBER_1_PHOTO", "TEAM_MEMBER_1_ROLE", "TEAM_MEMBER_2_BIO", "TEAM_MEMBER_2_NAME",
      "TEAM_MEMBER_2_PHOTO", "TEAM_MEMBER_2_ROLE", "TEAM_MEMBER_3_BIO", "TEAM_MEMBER_3_NAME",
      "TEAM_MEMBER_3_PHOTO", "TEAM_MEMBER_3_ROLE", "TEAM_MEMBER_4_BIO", "TEAM_MEMBER_4_NAME",
      "TEAM_MEMBER_4_PHOTO", "TEAM_MEMBER_4_ROLE", "TEAM_MEMBER_5_BIO", "TEAM_MEMBER_5_NAME",
      "TEAM_MEMBER_5_PHOTO", "TEAM_MEMBER_5_ROLE", "TEAM_MEMBER_6_BIO", "TEAM_MEMBER_6_NAME",
      "TEAM_MEMBER_6_PHOTO", "TEAM_MEMBER_6_ROLE", "TITLE",
    ],
    tags: ["about", "team", "showcase", "about-us", "staff", "people", "landing-page", "marketing", "homepage"],
  },
  "ai-ops-services": {
    category: "landing-pages",
    variables: [
      "CASE_STUDY_1_CLIENT", "CASE_STUDY_1_RESULT", "CASE_STUDY_1_SUMMARY", "CASE_STUDY_2_CLIENT",
      "CASE_STUDY_2_RESULT", "CASE_STUDY_2_SUMMARY", "CASE_STUDY_3_CLIENT", "CASE_STUDY_3_RESULT",
      "CASE_STUDY_3_SUMMARY", "COMPANY_NAME", "CTA_HEADING", "CTA_PRIMARY", "CTA_SECONDARY", "CTA_URL",
      "METRIC_1_LABEL", "METRIC_1_VALUE", "METRIC_2_LABEL", "METRIC_2_VALUE", "METRIC_3_LABEL",
      "METRIC_3_VALUE", "METRIC_4_LABEL", "METRIC_4_VALUE", "PAGE_EYEBROW", "PAGE_HEADLINE",
      "PAGE_SUBHEADLINE", "PIPELINE_1_DESC", "PIPELINE_1_STAGE", "PIPELINE_2_DESC", "PIPELINE_2_STAGE",
      "PIPELINE_3_DESC", "PIPELINE_3_STAGE", "PIPELINE_4_DESC", "PIPELINE_4_STAGE", "STREAM_1_ITEM_1",
      "STREAM_1_ITEM_2", "STREAM_1_TITLE", "STREAM_2_ITEM_1", "STREAM_2_ITEM_2", "STREAM_2_TITLE",
      "STREAM_3_ITEM_1", "STREAM_3_ITEM_2", "STREAM_3_TITLE", "STREAM_4_TITLE", "TITLE",
    ],
    tags: ["landing-page", "ai", "services", "operations", "tech", "modern", "clean", "saas", "automation"],
  },
  "culture-playbook-about": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "CULTURE_VALUE_1_DESC", "CULTURE_VALUE_1_TITLE", "CULTURE_VALUE_2_DESC",
      "CULTURE_VALUE_2_TITLE", "CULTURE_VALUE_3_DESC", "CULTURE_VALUE_3_TITLE", "CULTURE_VALUE_4_DESC",
      "CULTURE_VALUE_4_TITLE", "CULTURE_VALUE_5_DESC", "CULTURE_VALUE_5_TITLE", "DESCRIPTION", "HEADLINE",
      "PERK_1_TEXT", "PERK_2_TEXT", "PERK_3_TEXT", "PERK_4_TEXT", "TITLE",
    ],
    tags: ["culture", "playbook", "about", "values", "careers", "about-us", "landing-page", "marketing"],
  },
  "enterprise-boardroom-hero": {
    category: "landing-pages",
    variables: [
      "BOARD_MEMBER_1_NAME", "BOARD_MEMBER_1_ROLE", "BOARD_MEMBER_2_NAME", "BOARD_MEMBER_2_ROLE",
      "BOARD_MEMBER_3_NAME", "BOARD_MEMBER_3_ROLE", "BOARD_MEMBER_4_NAME", "BOARD_MEMBER_4_ROLE",
      "COMPANY_NAME", "CTA_PRIMARY", "CTA_SECONDARY", "HEADLINE", "SUBHEADLINE", "TITLE", "TRUST_LOGO_1_NAME",
      "TRUST_LOGO_2_NAME", "TRUST_LOGO_3_NAME", "TRUST_LOGO_4_NAME", "TRUST_LOGO_5_NAME",
    ],
    tags: ["enterprise", "boardroom", "hero", "executive", "hero-section", "landing-page", "marketing"],
  },
  "futuristic-cyber-landing-pages": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["futuristic", "cyber", "landing-page", "neon", "dark-theme", "glow", "sci-fi", "marketing", "homepage"],
  },
  "gradient-orbit-hero": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["gradient", "orbit", "hero", "hero-section", "animated", "landing-page", "marketing", "homepage"],
  },
  "holo-stats-hero": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "HEADLINE", "HOLO_STAT_1_LABEL", "HOLO_STAT_1_VALUE",
      "HOLO_STAT_2_LABEL", "HOLO_STAT_2_VALUE", "HOLO_STAT_3_LABEL", "HOLO_STAT_3_VALUE", "HOLO_STAT_4_LABEL",
      "HOLO_STAT_4_VALUE", "SUBHEADLINE", "TITLE",
    ],
    tags: ["stats", "hero", "holographic", "hero-section", "numbers", "landing-page", "marketing", "homepage", "conversion"],
  },
  "hospitality-testimonials": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "GUEST_REVIEW_1_LOCATION", "GUEST_REVIEW_1_NAME", "GUEST_REVIEW_1_QUOTE",
      "GUEST_REVIEW_1_RATING", "GUEST_REVIEW_2_LOCATION", "GUEST_REVIEW_2_NAME", "GUEST_REVIEW_2_QUOTE",
      "GUEST_REVIEW_2_RATING", "GUEST_REVIEW_3_LOCATION", "GUEST_REVIEW_3_NAME", "GUEST_REVIEW_3_QUOTE",
      "GUEST_REVIEW_3_RATING", "GUEST_REVIEW_4_LOCATION", "GUEST_REVIEW_4_NAME", "GUEST_REVIEW_4_QUOTE",
      "GUEST_REVIEW_4_RATING", "GUEST_REVIEW_5_LOCATION", "GUEST_REVIEW_5_NAME", "GUEST_REVIEW_5_QUOTE",
      "GUEST_REVIEW_5_RATING", "GUEST_REVIEW_6_LOCATION", "GUEST_REVIEW_6_NAME", "GUEST_REVIEW_6_QUOTE",
      "GUEST_REVIEW_6_RATING", "HEADLINE", "TITLE",
    ],
    tags: ["hospitality", "testimonials", "hotel", "reviews", "guests", "landing-page", "marketing"],
  },
  "leadership-lattice-about": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "DESCRIPTION", "HEADLINE", "LEADER_1_BIO", "LEADER_1_NAME", "LEADER_1_TITLE",
      "LEADER_2_BIO", "LEADER_2_NAME", "LEADER_2_TITLE", "LEADER_3_BIO", "LEADER_3_NAME", "LEADER_3_TITLE",
      "LEADER_4_BIO", "LEADER_4_NAME", "LEADER_4_TITLE", "LEADER_5_BIO", "LEADER_5_NAME", "LEADER_5_TITLE",
      "LEADER_6_BIO", "LEADER_6_NAME", "LEADER_6_TITLE", "TITLE",
    ],
    tags: ["leadership", "lattice", "about", "executives", "about-us", "landing-page", "marketing", "homepage"],
  },
  "luminary-orbit-landing": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["luminary", "orbit", "glowing", "space-theme", "landing-page", "marketing", "homepage", "conversion", "responsive"],
  },
  "mission-timeline-about": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "MILESTONE_1_DESC", "MILESTONE_1_TITLE", "MILESTONE_1_YEAR", "MILESTONE_2_DESC",
      "MILESTONE_2_TITLE", "MILESTONE_2_YEAR", "MILESTONE_3_DESC", "MILESTONE_3_TITLE", "MILESTONE_3_YEAR",
      "MILESTONE_4_DESC", "MILESTONE_4_TITLE", "MILESTONE_4_YEAR", "MILESTONE_5_DESC", "MILESTONE_5_TITLE",
      "MILESTONE_5_YEAR", "MILESTONE_6_DESC", "MILESTONE_6_TITLE", "MILESTONE_6_YEAR", "MISSION_STATEMENT",
      "TITLE",
    ],
    tags: ["mission", "timeline", "about", "history", "milestones", "about-us", "landing-page", "marketing"],
  },
  "modern-clean-landing-pages": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["modern", "clean", "light-theme", "whitespace", "flat-design", "landing-page"],
  },
  "modern-minimalist-hero": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["modern", "minimalist", "hero", "hero-section", "typography", "landing-page", "marketing", "homepage", "conversion"],
  },
  "modular-pricing-services": {
    category: "landing-pages",
    variables: [
      "ADDON_1_NAME", "ADDON_1_PRICE", "ADDON_2_NAME", "ADDON_2_PRICE", "ADDON_3_NAME", "ADDON_3_PRICE",
      "COMPANY_NAME", "CTA_PRIMARY", "HEADLINE", "SERVICE_MODULE_1_DESC", "SERVICE_MODULE_1_NAME",
      "SERVICE_MODULE_1_PRICE", "SERVICE_MODULE_2_DESC", "SERVICE_MODULE_2_NAME", "SERVICE_MODULE_2_PRICE",
      "SERVICE_MODULE_3_DESC", "SERVICE_MODULE_3_NAME", "SERVICE_MODULE_3_PRICE", "SERVICE_MODULE_4_DESC",
      "SERVICE_MODULE_4_NAME", "SERVICE_MODULE_4_PRICE", "TITLE",
    ],
    tags: ["modular", "pricing", "services", "packages", "add-ons", "landing-page", "marketing", "homepage", "conversion", "responsive"],
  },
  "nebula-about-crew": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "CREW_MEMBER_1_FUN_FACT", "CREW_MEMBER_1_NAME", "CREW_MEMBER_1_ROLE",
      "CREW_MEMBER_2_FUN_FACT", "CREW_MEMBER_2_NAME", "CREW_MEMBER_2_ROLE", "CREW_MEMBER_3_FUN_FACT",
      "CREW_MEMBER_3_NAME", "CREW_MEMBER_3_ROLE", "CREW_MEMBER_4_FUN_FACT", "CREW_MEMBER_4_NAME",
      "CREW_MEMBER_4_ROLE", "CREW_MEMBER_5_FUN_FACT", "CREW_MEMBER_5_NAME", "CREW_MEMBER_5_ROLE", "HEADLINE",
      "TITLE",
    ],
    tags: ["nebula", "about", "crew", "about-us", "team", "space-theme", "landing-page", "marketing"],
  },
  "nebula-hero-interface": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["nebula", "hero", "interface", "hero-section", "space-theme", "landing-page", "marketing"],
  },
  "nebula-light-hero": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["nebula", "light", "hero", "light-theme", "hero-section", "space-theme", "landing-page", "marketing", "homepage"],
  },
  "nebula-services-orbit": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "HEADLINE", "ORBIT_SERVICE_1_DESC", "ORBIT_SERVICE_1_ICON",
      "ORBIT_SERVICE_1_TITLE", "ORBIT_SERVICE_2_DESC", "ORBIT_SERVICE_2_ICON", "ORBIT_SERVICE_2_TITLE",
      "ORBIT_SERVICE_3_DESC", "ORBIT_SERVICE_3_ICON", "ORBIT_SERVICE_3_TITLE", "ORBIT_SERVICE_4_DESC",
      "ORBIT_SERVICE_4_ICON", "ORBIT_SERVICE_4_TITLE", "ORBIT_SERVICE_5_DESC", "ORBIT_SERVICE_5_ICON",
      "ORBIT_SERVICE_5_TITLE", "ORBIT_SERVICE_6_DESC", "ORBIT_SERVICE_6_ICON", "ORBIT_SERVICE_6_TITLE",
      "TITLE",
    ],
    tags: ["nebula", "services", "orbit", "space-theme", "landing-page", "marketing", "homepage", "conversion"],
  },
  "productized-services-tiles": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "HEADLINE", "SERVICE_TILE_1_DESC", "SERVICE_TILE_1_PRICE",
      "SERVICE_TILE_1_TITLE", "SERVICE_TILE_1_TURNAROUND", "SERVICE_TILE_2_DESC", "SERVICE_TILE_2_PRICE",
      "SERVICE_TILE_2_TITLE", "SERVICE_TILE_2_TURNAROUND", "SERVICE_TILE_3_DESC", "SERVICE_TILE_3_PRICE",
      "SERVICE_TILE_3_TITLE", "SERVICE_TILE_3_TURNAROUND", "SERVICE_TILE_4_DESC", "SERVICE_TILE_4_PRICE",
      "SERVICE_TILE_4_TITLE", "SERVICE_TILE_4_TURNAROUND", "SERVICE_TILE_5_DESC", "SERVICE_TILE_5_PRICE",
      "SERVICE_TILE_5_TITLE", "SERVICE_TILE_5_TURNAROUND", "SERVICE_TILE_6_DESC", "SERVICE_TILE_6_PRICE",
      "SERVICE_TILE_6_TITLE", "SERVICE_TILE_6_TURNAROUND", "TITLE",
    ],
    tags: ["productized", "services", "tiles", "packages", "agency", "landing-page", "marketing", "homepage", "conversion"],
  },
  "professional-business-landing-pages": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["professional", "business", "corporate", "trustworthy", "formal", "landing-page", "marketing"],
  },
  "quick-service-menu": {
    category: "landing-pages",
    variables: [
      "ADDRESS", "COMPANY_NAME", "MENU_ITEM_1_NAME", "MENU_ITEM_1_PRICE", "MENU_ITEM_2_NAME",
      "MENU_ITEM_2_PRICE", "MENU_ITEM_3_NAME", "MENU_ITEM_3_PRICE", "MENU_ITEM_4_NAME", "MENU_ITEM_4_PRICE",
      "MENU_ITEM_5_NAME", "MENU_ITEM_5_PRICE", "MENU_ITEM_6_NAME", "MENU_ITEM_6_PRICE", "MENU_ITEM_7_NAME",
      "MENU_ITEM_7_PRICE", "MENU_ITEM_8_NAME", "MENU_ITEM_8_PRICE", "PHONE", "TAGLINE", "TITLE",
    ],
    tags: ["quick", "service", "menu", "quick-service", "fast-food", "takeaway", "ordering", "landing-page"],
  },
  "reservation-booking-landing": {
    category: "landing-pages",
    variables: [
      "ADDRESS", "COMPANY_NAME", "CTA_PRIMARY", "OPENING_HOURS", "PHONE", "SIGNATURE_DISH_1_DESC",
      "SIGNATURE_DISH_1_NAME", "SIGNATURE_DISH_2_DESC", "SIGNATURE_DISH_2_NAME", "SIGNATURE_DISH_3_DESC",
      "SIGNATURE_DISH_3_NAME", "TAGLINE", "TITLE",
    ],
    tags: ["reservation", "booking", "tables", "hospitality", "landing-page", "marketing", "homepage", "conversion", "responsive"],
  },
  "restaurant-menu-elegant": {
    category: "landing-pages",
    variables: [
      "CHEF_NAME", "COMPANY_NAME", "DISH_1_DESC", "DISH_1_NAME", "DISH_1_PRICE", "DISH_2_DESC", "DISH_2_NAME",
      "DISH_2_PRICE", "DISH_3_DESC", "DISH_3_NAME", "DISH_3_PRICE", "DISH_4_DESC", "DISH_4_NAME",
      "DISH_4_PRICE", "DISH_5_DESC", "DISH_5_NAME", "DISH_5_PRICE", "DISH_6_DESC", "DISH_6_NAME",
      "DISH_6_PRICE", "DISH_7_DESC", "DISH_7_NAME", "DISH_7_PRICE", "DISH_8_DESC", "DISH_8_NAME",
      "DISH_8_PRICE", "TAGLINE", "TITLE",
    ],
    tags: ["restaurant", "menu", "elegant", "fine-dining", "dishes", "landing-page", "marketing", "homepage"],
  },
  "services-grid-layout": {
    category: "landing-pages",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "CTA_URL", "DESCRIPTION", "HEADLINE", "SERVICE_1_DESC", "SERVICE_1_ICON",
      "SERVICE_1_TITLE", "SERVICE_2_DESC", "SERVICE_2_ICON", "SERVICE_2_TITLE", "SERVICE_3_DESC",
      "SERVICE_3_ICON", "SERVICE_3_TITLE", "SERVICE_4_DESC", "SERVICE_4_ICON", "SERVICE_4_TITLE",
      "SERVICE_5_DESC", "SERVICE_5_ICON", "SERVICE_5_TITLE", "SERVICE_6_DESC", "SERVICE_6_ICON",
      "SERVICE_6_TITLE", "TITLE",
    ],
    tags: ["product-grid", "catalog", "services", "grid", "layout", "cards"],
  },
  "split-screen-hero": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["split", "screen", "hero", "split-screen", "hero-section", "two-column", "landing-page", "marketing", "homepage"],
  },
  "tasting-menu-experience": {
    category: "landing-pages",
    variables: [
      "CHEF_NAME", "COMPANY_NAME", "COURSE_1_DESC", "COURSE_1_NAME", "COURSE_1_PAIRING", "COURSE_2_DESC",
      "COURSE_2_NAME", "COURSE_2_PAIRING", "COURSE_3_DESC", "COURSE_3_NAME", "COURSE_3_PAIRING",
      "COURSE_4_DESC", "COURSE_4_NAME", "COURSE_4_PAIRING", "COURSE_5_DESC", "COURSE_5_NAME",
      "COURSE_5_PAIRING", "COURSE_6_DESC", "COURSE_6_NAME", "COURSE_6_PAIRING", "COURSE_7_DESC",
      "COURSE_7_NAME", "COURSE_7_PAIRING", "TASTING_PRICE", "TITLE",
    ],
    tags: ["tasting", "menu", "experience", "tasting-menu", "chef", "courses", "fine-dining", "wine-pairing", "landing-page", "marketing", "homepage"],
  },
  "video-background-hero": {
    category: "landing-pages",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["video", "background", "hero", "video-background", "hero-section", "cinematic", "fullscreen", "landing-page"],
  },
  "memory-book-tribute": {
    category: "memorial",
    variables: [
      "BIRTH_DATE", "COMPANY_NAME", "EULOGY", "FULL_NAME", "PASSING_DATE", "SERVICE_DATE", "SERVICE_LOCATION",
      "TITLE", "TRIBUTE_1_AUTHOR", "TRIBUTE_1_TEXT", "TRIBUTE_2_AUTHOR", "TRIBUTE_2_TEXT", "TRIBUTE_3_AUTHOR",
      "TRIBUTE_3_TEXT",
    ],
    tags: ["memory-game", "cards", "match-pairs", "tribute", "memory-book", "guestbook", "celebration-of-life"],
  },
  "private-family-website": {
    category: "personal",
    variables: [
      "ALBUM_1_DATE", "ALBUM_1_TITLE", "ALBUM_2_DATE", "ALBUM_2_TITLE", "ALBUM_3_DATE", "ALBUM_3_TITLE",
      "COMPANY_NAME", "FAMILY_MEMBER_1_NAME", "FAMILY_MEMBER_1_ROLE", "FAMILY_MEMBER_2_NAME",
      "FAMILY_MEMBER_2_ROLE", "FAMILY_MEMBER_3_NAME", "FAMILY_MEMBER_3_ROLE", "FAMILY_MEMBER_4_NAME",
      "FAMILY_MEMBER_4_ROLE", "FAMILY_NAME", "TITLE",
    ],
    tags: ["private", "family", "family-news", "reunion", "albums", "personal", "home-page", "photos", "events"],
  },
  "futuristic-cyber-pricing": {
    category: "pricing",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "HEADLINE", "PLAN_1_FEATURE_1", "PLAN_1_FEATURE_2", "PLAN_1_FEATURE_3",
      "PLAN_1_NAME", "PLAN_1_PERIOD", "PLAN_1_PRICE", "PLAN_2_FEATURE_1", "PLAN_2_FEATURE_2",
      "PLAN_2_FEATURE_3", "PLAN_2_NAME", "PLAN_2_PERIOD", "PLAN_2_PRICE", "PLAN_3_FEATURE_1",
      "PLAN_3_FEATURE_2", "PLAN_3_FEATURE_3", "PLAN_3_NAME", "PLAN_3_PERIOD", "PLAN_3_PRICE", "TITLE",
    ],
    tags: ["futuristic", "cyber", "pricing", "neon", "dark-theme", "glow", "sci-fi", "plans"],
  },
  "harmonic-pricing-suites": {
    category: "pricing",
    variables: [
      "COMPANY_NAME", "HEADLINE", "SUITE_1_CTA", "SUITE_1_DESC", "SUITE_1_NAME", "SUITE_1_PRICE",
      "SUITE_2_CTA", "SUITE_2_DESC", "SUITE_2_NAME", "SUITE_2_PRICE", "SUITE_3_CTA", "SUITE_3_DESC",
      "SUITE_3_NAME", "SUITE_3_PRICE", "TITLE",
    ],
    tags: ["harmonic", "pricing", "suites", "packages", "plans", "tiers", "subscription", "comparison", "billing"],
  },
  "modern-clean-pricing": {
    category: "pricing",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["modern", "clean", "pricing", "light-theme", "whitespace", "flat-design", "plans"],
  },
  "professional-business-pricing": {
    category: "pricing",
    variables: [
      "COMPANY_NAME", "CTA_PRIMARY", "FAQ_1_ANSWER", "FAQ_1_QUESTION", "FAQ_2_ANSWER", "FAQ_2_QUESTION",
      "FAQ_3_ANSWER", "FAQ_3_QUESTION", "HEADLINE", "PLAN_1_FEATURE_1", "PLAN_1_FEATURE_2", "PLAN_1_NAME",
      "PLAN_1_PERIOD", "PLAN_1_PRICE", "PLAN_2_FEATURE_1", "PLAN_2_FEATURE_2", "PLAN_2_NAME", "PLAN_2_PERIOD",
      "PLAN_2_PRICE", "PLAN_3_FEATURE_1", "PLAN_3_FEATURE_2", "PLAN_3_NAME", "PLAN_3_PERIOD", "PLAN_3_PRICE",
      "TITLE",
    ],
    tags: ["professional", "business", "pricing", "corporate", "trustworthy", "formal", "plans", "tiers"],
  },
  "constellation-network": {
    category: "social",
    variables: [
      "COMPANY_NAME", "NETWORK_PROFILE_1_BIO", "NETWORK_PROFILE_1_HANDLE", "NETWORK_PROFILE_1_NAME",
      "NETWORK_PROFILE_2_BIO", "NETWORK_PROFILE_2_HANDLE", "NETWORK_PROFILE_2_NAME", "NETWORK_PROFILE_3_BIO",
      "NETWORK_PROFILE_3_HANDLE", "NETWORK_PROFILE_3_NAME", "NETWORK_PROFILE_4_BIO",
      "NETWORK_PROFILE_4_HANDLE", "NETWORK_PROFILE_4_NAME", "TAGLINE", "TITLE",
    ],
    tags: ["constellation", "network", "connections", "space-theme", "social", "social-network", "community", "feed", "followers", "sharing"],
  },
  "social-media-platform": {
    category: "social",
    variables: [
      "COMPANY_NAME", "FEED_POST_1_AUTHOR", "FEED_POST_1_LIKES", "FEED_POST_1_TEXT", "FEED_POST_2_AUTHOR",
      "FEED_POST_2_LIKES", "FEED_POST_2_TEXT", "FEED_POST_3_AUTHOR", "FEED_POST_3_LIKES", "FEED_POST_3_TEXT",
      "FEED_POST_4_AUTHOR", "FEED_POST_4_LIKES", "FEED_POST_4_TEXT", "TAGLINE", "TITLE",
    ],
    tags: ["social", "media", "platform", "posts", "likes", "timeline-feed", "profiles", "social-network"],
  },
  "business-modern-professional": {
    category: "business",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["business", "modern", "professional", "small-business", "company", "corporate"],
  },
  "business-modern-clean": {
    category: "business",
    variables: ["COMPANY_NAME", "TITLE"],
    tags: ["business", "modern", "clean", "small-business", "light-theme", "whitespace", "flat-design", "company", "corporate"],
  },
};

export interface CatalogTemplate {
  id: string;
  category: string;
  name: string;
  variables: string[];
  useWhen: string[];
}

export interface CatalogGroup {
  category: string;
  label: string;
  count: number;
  templates: CatalogTemplate[];
}

// Group labels by category.
export const CATALOG_CATEGORY_LABELS: Readonly<Record<string, string>> = {
  forms: "Auth & Forms",
  dashboards: "DB / Admin CRUD",
  blogs: "API Docs & Content",
  ecommerce: "Commerce / Stripe-style",
  funnels: "Commerce / Stripe-style",
  "landing-pages": "Greenfield Landing / SaaS",
  business: "Business / Funnels",
};

// The categories shown from the live service, in this order.
export const LIVE_CATALOG_CATEGORIES: readonly string[] = ["forms", "dashboards", "blogs", "ecommerce", "funnels", "landing-pages"];

// The curated templates, grouped by purpose, in matching order.
export const CURATED_TEMPLATE_GROUPS: readonly CatalogGroup[] = [
  {
    category: "forms",
    label: "Auth & Forms",
    count: 21,
    templates: [
      {
        id: "auth-login-signup",
        category: "forms",
        name: "Auth Login / Signup",
        variables: ["TITLE", "COMPANY_NAME", "TAGLINE", "CTA_PRIMARY", "CTA_SECONDARY"],
        useWhen: ["login", "signup", "oauth", "auth", "session"],
      },
      {
        id: "contact-form-floating-modern",
        category: "forms",
        name: "Contact Form",
        variables: ["TITLE", "COMPANY_NAME", "EMAIL", "PHONE"],
        useWhen: ["contact", "lead", "form"],
      },
    ],
  },
  {
    category: "dashboards",
    label: "DB / Admin CRUD",
    count: 4,
    templates: [
      {
        id: "modern-clean",
        category: "dashboards",
        name: "Modern Clean Dashboard",
        variables: ["TITLE", "METRIC_1_VALUE", "METRIC_2_VALUE", "METRIC_3_VALUE"],
        useWhen: ["dashboard", "admin", "crud", "analytics"],
      },
      {
        id: "professional-business",
        category: "dashboards",
        name: "Executive Dashboard",
        variables: ["TITLE", "COMPANY_NAME", "YEAR"],
        useWhen: ["kpi", "executive", "reporting"],
      },
      {
        id: "celestial-command-dashboard",
        category: "dashboards",
        name: "Celestial Command Dashboard",
        variables: ["TITLE", "HERO_TITLE", "HERO_SUBTITLE"],
        useWhen: ["cyber", "command", "ops"],
      },
    ],
  },
  {
    category: "blogs",
    label: "API Docs & Content",
    count: 13,
    templates: [
      {
        id: "api-docs-developer",
        category: "blogs",
        name: "API Developer Docs Hub",
        variables: ["TITLE", "COMPANY_NAME", "DESCRIPTION"],
        useWhen: ["api", "developer", "docs", "openapi", "rest"],
      },
    ],
  },
  {
    category: "ecommerce",
    label: "Commerce / Stripe-style",
    count: 17,
    templates: [
      {
        id: "aether-marketplace",
        category: "ecommerce",
        name: "Aether Marketplace",
        variables: ["TITLE", "COMPANY_NAME", "CTA_TEXT", "HERO_TITLE"],
        useWhen: ["shop", "store", "products", "marketplace"],
      },
      {
        id: "product-grid-shop-cyber",
        category: "ecommerce",
        name: "Product Grid Shop Cyber",
        variables: ["TITLE", "BRAND_NAME", "CTA_PRIMARY"],
        useWhen: ["product grid", "catalog", "ecommerce"],
      },
      {
        id: "sales-funnel-modern-clean",
        category: "funnels",
        name: "Sales Funnel / Checkout",
        variables: ["TITLE", "COMPANY_NAME", "CTA_TEXT"],
        useWhen: ["checkout", "billing", "stripe", "payment", "subscription", "funnel"],
      },
    ],
  },
  {
    category: "landing-pages",
    label: "Greenfield Landing / SaaS",
    count: 31,
    templates: [
      {
        id: "saas-startup-hero",
        category: "landing-pages",
        name: "SaaS Startup Hero",
        variables: ["TITLE", "TAGLINE", "HERO_TITLE", "HERO_SUBTITLE", "CTA_PRIMARY", "CTA_SECONDARY"],
        useWhen: ["saas", "startup", "landing", "hero", "new project"],
      },
      {
        id: "hello-world-minimal",
        category: "landing-pages",
        name: "Hello World Minimal",
        variables: ["TITLE", "TAGLINE", "DESCRIPTION"],
        useWhen: ["minimal", "starter", "blank", "greenfield"],
      },
    ],
  },
];
