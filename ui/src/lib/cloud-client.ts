import { createClient } from "@supabase/supabase-js";
import { cloudAnonKey, cloudProjectUrl } from "@/lib/build-settings";

// One client per page; both windows share the stored session through local
// storage because they come from the same origin.
export const cloudClient = createClient(cloudProjectUrl, cloudAnonKey);

export type CloudClient = typeof cloudClient;
